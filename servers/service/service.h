// The local pet service: `nubo-server service`.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

namespace nubo::service {

// Adds the `service` sub-command and its options to `program`. Once `program` has parsed a command
// line that chose it, the function returned runs the service until SIGINT/SIGTERM and gives the
// exit status (cli::ExitStatus: kExitAddressInUse when its port is taken).
std::function<int()> add_command(CLI::App& program);

}  // namespace nubo::service
