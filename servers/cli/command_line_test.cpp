/*
 * Checks parsing and its printed answers from tables of command lines, then checks the blanking of
 * a secret in argv. Each table row is turned into a writable argv and parsed by a newly built
 * CLI11 application while stdout and stderr are captured; the exit status and the text on each
 * stream are then compared with the row. One table covers the shared options on a bare
 * application, the other the program with both sub-commands attached. The last test calls scrub
 * directly and reads the changed memory back through the same pointers.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion/companion.h"
#include "nubo/version.h"
#include "service/service.h"

namespace nubo::cli {
namespace {

// argv as main() gets it: writable strings.
struct Argv {
  // The pointers refer to the strings inside this object, so they hold only while words is left
  // unresized and the object is not copied: a copy would point into the original. The member is
  // named through this-> because the parameter of the same name has already been moved from. No
  // null pointer follows the last word, so readers must stop at argc.
  explicit Argv(std::vector<std::string> words) : words(std::move(words)) {
    for (auto& w : this->words) ptrs.push_back(w.data());
  }
  int argc() { return static_cast<int>(ptrs.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> words;
  std::vector<char*> ptrs;
};

// The first word of a row is argv[0], so "start" is the program name here and not a sub-command.
// The rows sit on the edges of the ranges: port 0 and 86400 seconds pass, port 65536 and 0 seconds
// do not. A nullopt status means that parsing succeeded and the program would go on.
TEST(CommandLine, SharedOptionsTakeOnlyTheirValues) {
  const struct {
    std::vector<std::string> args;
    std::optional<int> status;
  } cases[] = {
      {{"start"}, std::nullopt},
      {{"start", "--port", "0", "--poke-seconds", "86400", "--model", "m", "--data", "d"},
       std::nullopt},
      {{"start", "--port=18789"}, std::nullopt},
      {{"start", "--help"}, 0},
      {{"start", "--port", "65536"}, 2},
      {{"start", "--port", "x"}, 2},
      {{"start", "--poke-seconds", "0"}, 2},
      {{"start", "--model", "-v"}, 2},
      {{"start", "--data"}, 2},
      {{"start", "--bogus"}, 2},
      {{"start", "stray"}, 2},
  };
  for (const auto& c : cases) {
    // A new application and new variables for each row, so no option value carries over from the
    // row before.
    CLI::App app("", "start");
    int port = 1, poke = 20;
    std::filesystem::path data;
    std::string model;
    add_port(app, port);
    add_poke_seconds(app, poke);
    add_model(app, model);
    add_data(app, data, "somewhere");
    Argv a(c.args);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse(app, a.argc(), a.argv()), c.status) << c.args.back();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Rows that parse cleanly have no usage text to look for; help goes to stdout, a refusal to
    // stderr.
    if (c.status) {
      EXPECT_NE((*c.status ? err : out).find("Usage: start"), std::string::npos);
    }
  }
}

// The whole program's command line as main() builds it: what is printed where, and the status.
TEST(CommandLine, TheProgramAnswersFromOneDescription) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> shown;   // each in stdout for status 0, in stderr otherwise
    std::vector<std::string> absent;  // in neither
  } cases[] = {
      {{"--version"}, 0, {"nubo-server " NUBO_VERSION "\n"}, {"Usage"}},
      // The whole help: both sub-commands, every option with its default, the exit statuses.
      {{"--help"},
       0,
       {"Usage: nubo-server", "--version", "service", "start", "--port N=18790", "--port N=18789",
        "--llm TOOL", "--model NAME=qwen2.5", "--poke-seconds S=20", "--check",
        "--qr-lifetime S=120", "--pet-id ID", "--token T", "--llm-timeout S=60",
        "~/.local/share/nubo-service", "Exit status:", "\n  3  the port is in use"},
       {}},
      {{"service", "--help"}, 0, {"Usage: nubo-server service", "--check"}, {"--pet-id"}},
      {{"start", "-h"}, 0, {"Usage: nubo-server start", "--pet-id ID", "REQUIRED"}, {"--check"}},
      {{}, 2, {"nubo-server: A subcommand is required\n", "Usage: nubo-server"}, {}},
      {{"bogus"}, 2, {"nubo-server: unknown sub-command 'bogus'\n"}, {}},
      {{"--bogus"}, 2, {"nubo-server: unknown option '--bogus'\n"}, {}},
      {{"service", "--bogus"}, 2, {"nubo-server service: unknown option '--bogus'\n"}, {}},
      {{"service", "stray"}, 2, {"nubo-server service: unexpected argument 'stray'\n"}, {}},
      {{"service", "--port", "70000"}, 2, {"--port: Value 70000 not in range 0 to 65535"}, {}},
      {{"start", "--pet-id", "1"}, 2, {"nubo-server start: --token is required\n"}, {}},
      {{"start", "--token", "t"}, 2, {"nubo-server start: --pet-id is required\n"}, {}},
      {{"start", "--pet-id", "../x", "--token", "t"}, 2, {"letters, digits, - and _"}, {}},
  };
  for (const auto& c : cases) {
    CLI::App program;
    describe_program(program);
    service::add_command(program);
    companion::add_command(program);
    // Rows leave out the program name. The empty row therefore becomes an argv of one word, which
    // must be refused for lack of a sub-command.
    std::vector<std::string> words = {"nubo-server"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    Argv a(words);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // The status is kept and compared only after both captures have ended, since gtest reports
    // failures on stdout and the message would land in the captured text.
    const auto status = parse(program, a.argc(), a.argv());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // The whole list serves as the label because a row may be empty and then has no last word to
    // show.
    const std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(status, std::optional<int>(c.status)) << label;
    // The stream that does not carry the answer must stay empty.
    EXPECT_EQ(c.status == 0 ? err : out, "") << label;
    for (const auto& text : c.shown)
      EXPECT_NE((c.status == 0 ? out : err).find(text), std::string::npos)
          << label << " lacks " << text << " in:\n"
          << out << err;
    for (const auto& text : c.absent)
      EXPECT_EQ((out + err).find(text), std::string::npos) << label << " shows " << text;
  }
}

// The value is overwritten in place at its own length: "secret" becomes six x, and "--token=other"
// keeps its prefix and gets five. The value of another option stays as it was.
TEST(CommandLine, ScrubHidesBothSpellingsOfTheValue) {
  Argv a({"start", "--token", "secret", "--pet-id", "1", "--token=other", "--token"});
  scrub("--token", a.argc(), a.argv());
  EXPECT_STREQ(a.ptrs[2], "xxxxxx");
  EXPECT_STREQ(a.ptrs[4], "1");
  EXPECT_STREQ(a.ptrs[5], "--token=xxxxx");
  // An option that ends the command line has no value after it, so nothing is overwritten.
  EXPECT_STREQ(a.ptrs[6], "--token");
}

}  // namespace
}  // namespace nubo::cli
