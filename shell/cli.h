// The program's command line. `nubo` with no argument starts the pet; `--autostart on|off`,
// `--version` and `--help` do their one job and end at once, without the instance lock, a window or
// the GUI.
//
// Main thread, before anything else runs. Failures are printed (standard error) and become the
// exit status; nothing throws.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace nubo {

// Carries out what the arguments ask and gives the exit status: 0 done, 1 failed, 2 a wrong
// command line. nullopt when there are no arguments: the program then starts as usual.
std::optional<int> run_command_line(int argc, const char* const* argv, std::ostream& out,
                                    std::ostream& err);

// The folder of the user's XDG autostart entries: $XDG_CONFIG_HOME/autostart when that variable
// holds an absolute path, else $HOME/.config/autostart (the XDG base-directory rule); empty when
// neither is set.
std::filesystem::path autostart_dir();

// The desktop entry that starts the program at `exe` when the user's session starts. Empty when
// the path cannot be written into a desktop entry (it holds a control character).
std::string autostart_entry(const std::filesystem::path& exe);

}  // namespace nubo
