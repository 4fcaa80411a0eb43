// Command-line handling of nubo-server: one CLI11 application whose sub-commands (`service`,
// `start`) add their own options, so that CLI11 writes every usage text and every default; the
// options both sub-commands take; the exit statuses; and the default data folder.
//
// Main thread only, before any other thread starts (reads the environment for the data folder).
// Parse failures are reported on stderr, never thrown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace nubo::cli {

// What nubo-server's exit status means; the help's closing section lists them from here.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,  // could not do its work (damaged database, pet not fetched, …)
  kExitUsage = 2,   // a wrong command line
  // The port is taken, most likely by another copy already running: starting again will not help,
  // and the user unit stops instead of restarting.
  kExitAddressInUse = 3,
};

// The top-level application: name, description, --help, --version and the exit statuses in the
// help's last section. Sub-commands are added with add_subcommand().
void describe_program(CLI::App& app);

// The per-user data folder `name`, the XDG way ($XDG_DATA_HOME, else ~/.local/share); empty when
// the user has no home folder.
std::filesystem::path data_home(const std::string& name);

// The options both sub-commands take, each with one rule for its values and one help text; the
// value the variable holds is the default the help shows.
void add_port(CLI::App& app, int& port);             // --port N: 0 to 65535 (0: any free)
void add_model(CLI::App& app, std::string& model);   // --model NAME: not an option
void add_poke_seconds(CLI::App& app, int& seconds);  // --poke-seconds S: 1 to 86400
// --data DIR: not empty. Left empty, the sub-command picks the folder `default_text` describes.
void add_data(CLI::App& app, std::filesystem::path& dir, const std::string& default_text);

// Parses argv into the options of `app` (argv[0] is the program). Answers nullopt to go on,
// otherwise the exit status: 0 after --help (the help of the sub-command given, else of all) or
// --version, on stdout; kExitUsage for a wrong command line (the problem and the help on stderr).
std::optional<int> parse(CLI::App& app, int argc, char** argv);

// Overwrites the value of `option` ("--token VALUE" or "--token=VALUE") in argv, so that the
// process listing (/proc/PID/cmdline shows this memory) stops showing it.
void scrub(const std::string& option, int argc, char** argv);

}  // namespace nubo::cli
