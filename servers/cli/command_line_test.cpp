#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nubo::cli {
namespace {

// argv as main() gets it: writable strings.
struct Argv {
  explicit Argv(std::vector<std::string> words) : words(std::move(words)) {
    for (auto& w : this->words) ptrs.push_back(w.data());
  }
  int argc() { return static_cast<int>(ptrs.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> words;
  std::vector<char*> ptrs;
};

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
    CLI::App app("", "start");
    int port = 1, poke = 20;
    std::filesystem::path data;
    std::string model;
    add_port(app, port);
    add_poke_seconds(app, poke);
    add_model(app, model);
    add_data(app, data);
    Argv a(c.args);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse(app, "Usage: test\n", a.argc(), a.argv()), c.status) << c.args.back();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.status) {
      EXPECT_NE((*c.status ? err : out).find("Usage: test"), std::string::npos);
    }
  }
}

TEST(CommandLine, ScrubHidesBothSpellingsOfTheValue) {
  Argv a({"start", "--token", "secret", "--pet-id", "1", "--token=other", "--token"});
  scrub("--token", a.argc(), a.argv());
  EXPECT_STREQ(a.ptrs[2], "xxxxxx");
  EXPECT_STREQ(a.ptrs[4], "1");
  EXPECT_STREQ(a.ptrs[5], "--token=xxxxx");
  EXPECT_STREQ(a.ptrs[6], "--token");
}

}  // namespace
}  // namespace nubo::cli
