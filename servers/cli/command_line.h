// Command-line handling shared by nubo-server's sub-commands: option parsing on CLI11 with each
// sub-command's own usage text, the options both sub-commands take, and the default data folder.
//
// Main thread only, before any other thread starts (reads the environment for the data folder).
// Parse failures are reported on stderr, never thrown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace nubo::cli {

// The per-user data folder `name`, the XDG way ($XDG_DATA_HOME, else ~/.local/share); empty when
// the user has no home folder.
std::filesystem::path data_home(const std::string& name);

// The options both sub-commands take, each with one rule for its values.
void add_port(CLI::App& app, int& port);                   // --port N: 0 to 65535 (0: any free)
void add_data(CLI::App& app, std::filesystem::path& dir);  // --data DIR: not empty
void add_model(CLI::App& app, std::string& model);         // --model NAME: not an option
void add_poke_seconds(CLI::App& app, int& seconds);        // --poke-seconds S: 1 to 86400

// Parses argv (argv[0] is the sub-command's name) into the options of `app`. Answers nullopt to go
// on, otherwise the exit status: 0 after --help (`usage` on stdout), 2 for bad options (the
// problem and `usage` on stderr).
std::optional<int> parse(CLI::App& app, const char* usage, int argc, char** argv);

// Overwrites the value of `option` ("--token VALUE" or "--token=VALUE") in argv, so that the
// process listing (/proc/PID/cmdline shows this memory) stops showing it.
void scrub(const std::string& option, int argc, char** argv);

}  // namespace nubo::cli
