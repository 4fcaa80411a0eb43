// nubo-server: one executable, two programs chosen by the first argument.
#include <functional>
#include <map>
#include <string>

#include "cli/command_line.h"
#include "companion/companion.h"
#include "service/service.h"

int main(int argc, char** argv) {
  CLI::App program;
  nubo::cli::describe_program(program);
  const std::map<std::string, std::function<int()>> run = {
      {"service", nubo::service::add_command(program)},
      {"start", nubo::companion::add_command(program)},
  };
  const auto done = nubo::cli::parse(program, argc, argv);
  // The companion's token leaves the process listing once read, whatever came of the parse.
  nubo::cli::scrub("--token", argc, argv);
  // A connection URI may carry a password: it leaves the process listing too.
  nubo::cli::scrub("--database", argc, argv);
  if (done) return *done;
  return run.at(program.get_subcommands().front()->get_name())();
}
