#include "cli/command_line.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "nubo/version.h"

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
    "");

// The help's last section, and what each status is for.
constexpr struct {
  ExitStatus status;
  const char* meaning;
} kExitStatuses[] = {
    {kExitOk, "done, or stopped by SIGINT or SIGTERM"},
    {kExitFailed, "failed: the data folder, the database or the pet could not be used"},
    {kExitUsage, "a wrong command line"},
    {kExitAddressInUse, "the port is in use, most likely by another copy already running"},
};

// A range check whose bounds the option's own text states, so the help shows a plain N.
CLI::Validator range(int lo, int hi) { return CLI::Range(lo, hi).description(""); }

// CLI11's help, with the whole program's help (--help without a sub-command) giving each
// sub-command a heading line of its own, "Sub-command NAME:", over its description and options:
// the form help2man turns into one section of the manual page per sub-command.
class Formatter : public CLI::Formatter {
 public:
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    if (mode != CLI::AppFormatMode::All) return CLI::Formatter::make_subcommands(app, mode);
    std::string out;
    for (const CLI::App* sub : app->get_subcommands({})) out += make_expanded(sub);
    return out;
  }
  std::string make_expanded(const CLI::App* sub) const override {
    std::string out =
        "\nSub-command " + sub->get_name() + ":\n  " + sub->get_description() + "\n\n";
    for (const CLI::Option* o : sub->get_options([sub](const CLI::Option* o) {
           return o->nonpositional() && o != sub->get_help_ptr();
         }))
      out += make_option(o, false);
    return out;
  }
};

}  // namespace

void describe_program(CLI::App& app) {
  app.formatter(std::make_shared<Formatter>());
  app.name("nubo-server");
  app.description(
      "The local servers of the nubo desktop pet, on 127.0.0.1 only: the pet service that the "
      "desktop pet talks to, and the companion server that runs an adopted pet on this computer.");
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("--version", "nubo-server " NUBO_VERSION, "Print the version and exit");
  // Sub-commands take these when they are added: every option's help shows its default.
  app.option_defaults()->always_capture_default();
  app.require_subcommand(1);
  std::string footer = "Exit status:";
  for (const auto& e : kExitStatuses)
    footer += "\n  " + std::to_string(e.status) + "  " + e.meaning;
  app.footer(footer);
}

void add_port(CLI::App& app, int& port) {
  app.add_option("--port", port, "TCP port on 127.0.0.1, 0 to 65535 (0 picks a free one)")
      ->type_name("N")
      ->check(range(0, 65535));
}

void add_data(CLI::App& app, std::filesystem::path& dir, const std::string& default_text) {
  app.add_option("--data", dir, "Data folder (default " + default_text + ")")
      ->type_name("DIR")
      ->check(kNotAnOption);
}

void add_model(CLI::App& app, std::string& model) {
  app.add_option("--model", model, "The Ollama model that writes the replies")
      ->type_name("NAME")
      ->check(kNotAnOption);
}

void add_poke_seconds(CLI::App& app, int& seconds) {
  app.add_option("--poke-seconds", seconds, "Seconds a poke's mood and message last, 1 to 86400")
      ->type_name("S")
      ->check(range(1, 86400));
}

std::optional<int> parse(CLI::App& app, int argc, char** argv) {
  // An option given twice takes its last value, as a shell user expects.
  std::vector<CLI::App*> apps = {&app};
  for (CLI::App* sub : app.get_subcommands({})) apps.push_back(sub);
  for (CLI::App* a : apps)
    for (CLI::Option* o : a->get_options())
      o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  std::string problem;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Without a sub-command: the whole program, every sub-command with its options.
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    // A word no sub-command is named after comes back as "a sub-command is required": the word
    // is the problem.
    const bool no_command = app.get_subcommands().empty() && !app.get_subcommands({}).empty();
    const std::vector<std::string> left = app.remaining(true);
    if (!left.empty() && (dynamic_cast<const CLI::ExtrasError*>(&e) || no_command)) {
      const std::string& first = left.front();
      if (first.rfind('-', 0) == 0)
        problem = "unknown option '" + first + "'";
      else if (no_command)
        problem = "unknown sub-command '" + first + "'";
      else
        problem = "unexpected argument '" + first + "'";
    } else {
      problem = e.what();  // CLI11 names the option and what is wrong with its value
    }
  }
  if (!problem.empty()) {
    std::string who = app.get_name();
    for (const CLI::App* sub : app.get_subcommands()) who += " " + sub->get_name();
    std::fprintf(stderr, "%s: %s\n\n%s", who.c_str(), problem.c_str(),
                 app.help("", CLI::AppFormatMode::All).c_str());
    return kExitUsage;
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
