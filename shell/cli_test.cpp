/*
 * Runs the command line inside the test process and checks the exit status, both output streams
 * and the files left on disk. The CommandLine fixture points HOME and XDG_CONFIG_HOME into a
 * temporary folder before each test, so the autostart code reads and writes there, and puts the
 * variables back afterwards. Tests that compare the whole file listing also notice stray files,
 * not just the expected one. The desktop entry's quoting is tested without the fixture, since
 * building the text touches neither the environment nor the disk.
 */
#include "cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nubo/version.h"

namespace nubo {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh HOME and XDG_CONFIG_HOME under one temporary folder.
class CommandLine : public ::testing::Test {
 protected:
  fs::path root;
  std::string saved_home, saved_config;
  // Tells a variable that was unset from one that was set but empty, so that TearDown can restore
  // either state.
  bool had_config = false;

  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/nubo-cli-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root = tmpl;
    // Only the home folder is created. The config folder is left missing so that the code under
    // test has to make it, and so that one test can put a plain file in its place.
    fs::create_directories(root / "home");
    if (const char* h = std::getenv("HOME")) saved_home = h;
    if (const char* c = std::getenv("XDG_CONFIG_HOME")) had_config = true, saved_config = c;
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", saved_home.c_str(), 1);
    if (had_config)
      ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root);
  }

  // What one call produced; status is nullopt when the program would go on to start the pet.
  struct Run {
    std::optional<int> status;
    std::string out, err;
  };
  static Run run(std::vector<const char*> args) {
    // Supplies argv[0], so tests list only the real arguments. No null pointer ends the array, so
    // run_command_line must keep going by argc alone.
    args.insert(args.begin(), "nubo");
    std::ostringstream out, err;
    auto status = run_command_line(static_cast<int>(args.size()), args.data(), out, err);
    return {status, out.str(), err.str()};
  }
  // Every file under the temporary folder, relative to it.
  std::vector<std::string> files() const {
    std::vector<std::string> all;
    // Folders are left out, so an empty autostart folder does not show up in the result. The
    // iteration order is unspecified; the expected lists hold at most one name and do not depend
    // on it.
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (!e.is_directory()) all.push_back(fs::relative(e.path(), root).string());
    return all;
  }
  // A file that cannot be opened reads as an empty string.
  static std::string read(const fs::path& p) {
    std::ifstream f(p);
    return {std::istreambuf_iterator<char>(f), {}};
  }
};

// Relative to the temporary folder, in the same form as files() returns.
const std::string kEntry = "config/autostart/" NUBO_APP_ID ".desktop";

TEST_F(CommandLine, NoArgumentsStartTheProgram) { EXPECT_EQ(run({}).status, std::nullopt); }

TEST_F(CommandLine, AutostartOnWritesItsEntryOnlyAndOffRemovesIt) {
  for (int round = 0; round < 2; ++round) {  // the second "on" rewrites the same file
    auto on = run({"--autostart", "on"});
    EXPECT_EQ(on.status, 0);
    EXPECT_EQ(on.err, "");
    EXPECT_EQ(on.out, "nubo will start when you log in: wrote " + (root / kEntry).string() + "\n");
    // An exact match also proves that the .partial file is gone after the rename.
    EXPECT_EQ(files(), std::vector<std::string>{kEntry});
  }
  const std::string entry = read(root / kEntry);
  // The code runs in this same process, so both sides resolve the link to the test binary.
  EXPECT_EQ(entry, autostart_entry(fs::read_symlink("/proc/self/exe")));
  // The line breaks on both sides make this match a whole line. It expects the path unquoted, so
  // it holds only while the test binary's path has no character that needs quoting, such as a
  // space.
  EXPECT_NE(entry.find("\nExec=" + fs::read_symlink("/proc/self/exe").string() + "\n"),
            std::string::npos);

  // Uses the spelling with an equals sign, while "on" above used two arguments, so both forms are
  // exercised.
  auto off = run({"--autostart=off"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "nubo will no longer start when you log in: removed " +
                         (root / kEntry).string() + "\n");
  EXPECT_EQ(files(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(root / "config" / "autostart"));  // the folder is the user's

  auto again = run({"--autostart", "off"});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("does not exist): nothing to do"), std::string::npos);
}

TEST_F(CommandLine, TheConfigFolderFollowsTheXdgRule) {
  EXPECT_EQ(autostart_dir(), root / "config" / "autostart");
  // Neither value is an absolute path, so both must fall back to HOME.
  for (const char* ignored : {"", "relative/config"}) {
    ::setenv("XDG_CONFIG_HOME", ignored, 1);
    EXPECT_EQ(autostart_dir(), root / "home" / ".config" / "autostart") << ignored;
  }
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(run({"--autostart", "on"}).status, 0);
  EXPECT_EQ(files(), std::vector<std::string>{"home/.config/autostart/" NUBO_APP_ID ".desktop"});
  ::unsetenv("HOME");
  // With both variables gone there is no folder to name, and "on" has to fail before it creates
  // anything.
  EXPECT_EQ(autostart_dir(), fs::path{});
  auto none = run({"--autostart", "on"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no autostart folder"), std::string::npos);
}

TEST_F(CommandLine, AFolderThatCannotBeMadeFailsWithoutLeavingAnything) {
  // The temporary stream closes at the end of this statement, so the file exists before the run. A
  // folder cannot be created beneath a plain file, which makes create_directories fail.
  std::ofstream(root / "config") << "a file where the folder should be";
  auto r = run({"--autostart", "on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot create"), std::string::npos);
  EXPECT_EQ(files(), std::vector<std::string>{"config"});
}

TEST_F(CommandLine, HelpListsTheOptions) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--autostart on|off"), std::string::npos);
    EXPECT_NE(r.out.find("--help"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CommandLine, VersionPrintsTheReleaseAndNothingElse) {
  auto r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "nubo " NUBO_VERSION "\n");
  EXPECT_EQ(r.err, "");
  // A surplus argument turns even --version into an error: one argument is left over after the two
  // it uses.
  EXPECT_EQ(run({"--version", "x"}).status, 2);
  EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(CommandLine, WrongCommandLinesChangeNothing) {
  // Arguments paired with the first line expected on standard error. The third case has an empty
  // value and the first has none, which give different messages.
  const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
      {{"--autostart"}, "nubo: --autostart takes on or off\n"},
      {{"--autostart", "yes"}, "nubo: --autostart takes on or off, not 'yes'\n"},
      {{"--autostart="}, "nubo: --autostart takes on or off, not ''\n"},
      {{"--autostart", "on", "extra"}, "nubo: unexpected argument 'extra'\n"},
      {{"--help", "me"}, "nubo: unexpected argument 'me'\n"},
      {{"--bogus"}, "nubo: unexpected argument '--bogus'\n"},
      {{"on"}, "nubo: unexpected argument 'on'\n"},
  };
  for (const auto& [args, first_line] : cases) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << first_line;
    EXPECT_EQ(r.out, "");
    // Cuts the output after its first line break; the usage text that follows is checked
    // separately.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), first_line);
    EXPECT_NE(r.err.find("Usage: nubo"), std::string::npos);
  }
  EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST(AutostartEntry, TheProgramPathIsQuotedAsDesktopEntriesRequire) {
  // The expected strings carry C++ escaping on top of the entry's own. One backslash in the path
  // becomes four in the entry, written as eight here; a dollar sign gets two in the entry, written
  // as four.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/nubo", "Exec=/usr/bin/nubo\n"},
      {"/opt/my apps/nubo", "Exec=\"/opt/my apps/nubo\"\n"},
      {"/home/a$b/100%/`x`/\"q\"/nubo",
       "Exec=\"/home/a\\\\$b/100%%/\\\\`x\\\\`/\\\\\"q\\\\\"/nubo\"\n"},
      {"/back\\slash/nubo", "Exec=\"/back\\\\\\\\slash/nubo\"\n"},
  };
  for (const auto& [path, line] : cases) {
    const auto entry = autostart_entry(path);
    // The leading line break ensures that Exec starts its own line.
    EXPECT_NE(entry.find("\n" + line), std::string::npos) << entry;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  }
  EXPECT_EQ(autostart_entry("/tmp/new\nline/nubo"), "");
}

}  // namespace
}  // namespace nubo
