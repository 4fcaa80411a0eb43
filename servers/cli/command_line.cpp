#include "cli/command_line.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nubo::cli {

std::filesystem::path data_home(const std::string& name) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / name;
  const char* home = std::getenv("HOME");
  std::string h = home && home[0] == '/' ? home : "";
  if (h.empty())
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  if (h.empty()) return {};
  return std::filesystem::path(h) / ".local" / "share" / name;
}

namespace {

const CLI::Validator kNotAnOption(
    [](const std::string& v) {
      return v.empty() || v[0] == '-' ? std::string("expected a value") : std::string();
    },
    "VALUE");

}  // namespace

void add_port(CLI::App& app, int& port) {
  app.add_option("--port", port)->check(CLI::Range(0, 65535));
}

void add_data(CLI::App& app, std::filesystem::path& dir) {
  app.add_option("--data", dir)->check(kNotAnOption);
}

void add_model(CLI::App& app, std::string& model) {
  app.add_option("--model", model)->check(kNotAnOption);
}

void add_poke_seconds(CLI::App& app, int& seconds) {
  app.add_option("--poke-seconds", seconds)->check(CLI::Range(1, 86400));
}

std::optional<int> parse(CLI::App& app, const char* usage, int argc, char** argv) {
  // The usage texts are written by hand; CLI11's own help is left out.
  app.set_help_flag();
  bool help = false;
  app.add_flag("-h,--help", help);
  // An option given twice takes its last value, as a shell user expects.
  for (CLI::Option* o : app.get_options()) o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::string problem;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError&) {
    problem = "unknown option '" + app.remaining().front() + "'";
  } catch (const CLI::ParseError& e) {
    problem = e.what();  // CLI11 names the option and what is wrong with its value
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "nubo-server %s: %s\n\n%s", app.get_name().c_str(), problem.c_str(),
                 usage);
    return 2;
  }
  if (help) {
    std::fputs(usage, stdout);
    return 0;
  }
  return std::nullopt;
}

void scrub(const std::string& option, int argc, char** argv) {
  const std::string with_value = option + "=";
  for (int i = 1; i < argc; ++i) {
    char* value = nullptr;
    if (argv[i] == option && i + 1 < argc)
      value = argv[++i];
    else if (std::strncmp(argv[i], with_value.c_str(), with_value.size()) == 0)
      value = argv[i] + with_value.size();
    if (value) std::memset(value, 'x', std::strlen(value));
  }
}

}  // namespace nubo::cli
