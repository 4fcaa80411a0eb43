// The companion server of adopter mode: `nubo-server start`.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

namespace nubo::companion {

// Adds the `start` sub-command and its options to `program`. Once `program` has parsed a command
// line that chose it, the function returned runs the companion until SIGINT/SIGTERM and gives the
// exit status (cli::ExitStatus: kExitFailed when the pet cannot be known, kExitAddressInUse when
// its port is taken). The caller scrubs the token from argv (cli::scrub) once parsed.
std::function<int()> add_command(CLI::App& program);

}  // namespace nubo::companion
