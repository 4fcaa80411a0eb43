/*
 * Exercises tool lookup and process running with small shell scripts in temporary folders, so no
 * real language model is needed. TempDir creates and removes those folders, and SetEnv swaps the
 * HOME and PATH that find_tool reads. The run_argv tests start real processes, while the command
 * lines from tool_argv are only compared.
 */
#include "llm/llm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>

namespace nubo::llm {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/nubo-llm-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path script(const std::string& name, const std::string& body, bool executable = true) const {
    fs::path p = path / name;
    // The temporary stream closes at the end of this statement. That matters because Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p;
  }
};

std::string joined(const std::vector<std::string>& pieces) {
  return std::accumulate(pieces.begin(), pieces.end(), std::string());
}

TEST(FindOnPath, TakesTheFirstExecutableAndSkipsRelativeEntries) {
  TempDir a, b;
  // This one lacks the execute bit, so the search must pass over it and go on to the second
  // folder.
  a.script("claude", "", false);
  const fs::path wanted = b.script("claude", "");
  EXPECT_EQ(find_on_path("claude", "relative:" + a.path.string() + "::" + b.path.string()),
            wanted.string());
  EXPECT_EQ(find_on_path("claude", a.path.string()), std::nullopt);
  EXPECT_EQ(find_on_path("../claude", b.path.string()), std::nullopt);
}

// The environment of one test, put back afterwards.
struct SetEnv {
  SetEnv(const char* name, const std::string& value) : name(name) {
    // Copied before setenv, which may invalidate the pointer from getenv. A variable that was not
    // set leaves saved empty and is unset again afterwards.
    if (const char* v = std::getenv(name)) saved = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~SetEnv() {
    if (saved)
      ::setenv(name, saved->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals.
  const char* name;
  std::optional<std::string> saved;
};

TEST(FindTool, LooksInTheUsersLocalBinAfterPath) {
  TempDir home, path;
  fs::create_directories(home.path / ".local/bin");
  const std::string own = (home.path / ".local/bin/codex").string();
  std::ofstream(own) << "#!/bin/sh\n";
  ::chmod(own.c_str(), 0755);
  SetEnv set_home("HOME", home.path.string());
  // PATH holds just an empty folder, so tools installed on the machine cannot be found. A real
  // claude would otherwise win over this codex when no name is given.
  SetEnv set_path("PATH", path.path.string());
  // Only in ~/.local/bin: found there, named or not.
  const auto found = find_tool(std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "codex");
  EXPECT_EQ(found->path, own);
  ASSERT_TRUE(find_tool("codex"));
  EXPECT_EQ(find_tool("codex")->path, own);
  EXPECT_FALSE(find_tool("ollama"));
  // On PATH as well: PATH comes first.
  const fs::path on_path = path.script("codex", "");
  EXPECT_EQ(find_tool("codex")->path, on_path.string());
}

TEST(RunArgv, PiecesFollowTheToolsWritesAndJoinToItsOutput) {
  TempDir d;
  // The sleeps let each printf arrive as a read of its own. The first ends in the middle of a line
  // and makes no cut, so its text joins the second.
  const fs::path tool = d.script(
      "t", "printf 'one\\ntwo'\nsleep 0.2\nprintf ' three\\n'\nsleep 0.2\nprintf 'four\\n\\n'\n");
  RunResult r = run_argv({tool.string()});
  ASSERT_EQ(r.outcome, RunResult::Outcome::kOk) << r.reason;
  EXPECT_EQ(joined(r.pieces), "one\ntwo three\nfour");
  EXPECT_EQ(r.pieces, (std::vector<std::string>{"one\ntwo three\n", "four"}));
}

TEST(RunArgv, ArgumentsArriveUnchanged) {
  TempDir d;
  const fs::path tool = d.script("echoargs", "printf '%s|' \"$@\"\n");
  // Had a shell seen this argument, it would have split it and created the file x, which is
  // checked for below.
  const std::string hostile = "a b; $(touch x) `id` \"q\" 'r'\nnext";
  RunResult r = run_argv({tool.string(), "-p", hostile});
  ASSERT_EQ(r.outcome, RunResult::Outcome::kOk) << r.reason;
  EXPECT_EQ(joined(r.pieces), "-p|" + hostile + "|");
  EXPECT_FALSE(fs::exists("x"));
}

TEST(RunArgv, RunsInTheGivenFolder) {
  TempDir d;
  RunOptions o;
  o.working_dir = d.path.string();
  RunResult r = run_argv({d.script("where", "pwd\n").string()}, o);
  ASSERT_EQ(r.outcome, RunResult::Outcome::kOk) << r.reason;
  // The expected path is resolved, so a /tmp that is a symbolic link does not break the
  // comparison.
  EXPECT_EQ(joined(r.pieces), fs::canonical(d.path).string());
}

TEST(RunArgv, FailureCarriesExitCodeAndErrorLine) {
  TempDir d;
  // The standard output is there to be ignored: since the error stream is not empty, only its last
  // line reaches the reason.
  const fs::path tool = d.script("bad", "echo partial\necho 'first\nmodel missing' >&2\nexit 4\n");
  RunResult r = run_argv({tool.string()});
  EXPECT_EQ(r.outcome, RunResult::Outcome::kFailed);
  EXPECT_EQ(r.reason, "退出码 4（model missing）");
}

TEST(RunArgv, EmptyOutputAndMissingProgramFail) {
  TempDir d;
  // Exit code 0 alone is not success; without output there is no answer to give.
  EXPECT_EQ(run_argv({d.script("quiet", "exit 0\n").string()}).outcome,
            RunResult::Outcome::kFailed);
  RunResult missing = run_argv({(d.path / "nothing").string()});
  EXPECT_EQ(missing.outcome, RunResult::Outcome::kFailed);
  EXPECT_NE(missing.reason.find("无法启动"), std::string::npos);
}

TEST(RunArgv, TimeLimitEndsTheToolAndWhatItStarted) {
  TempDir d;
  const fs::path pids = d.path / "pids";
  const fs::path tool =
      d.script("hang", "sleep 60 &\necho $! > " + pids.string() + "\nexec sleep 60\n");
  RunOptions o;
  o.timeout = std::chrono::milliseconds(500);
  RunResult r = run_argv({tool.string()}, o);
  EXPECT_EQ(r.outcome, RunResult::Outcome::kTimedOut);
  pid_t child = 0;
  std::ifstream(pids) >> child;
  ASSERT_GT(child, 0);
  // The background sleep was in the tool's group: gone (or a zombie of init) by now.
  for (int i = 0; i < 100 && ::kill(child, 0) == 0; ++i) ::usleep(20'000);
  // Signal 0 delivers nothing and only asks whether the process exists. The loop above gives it up
  // to 100 × 20 ms, or 2 s, to disappear.
  EXPECT_NE(::kill(child, 0), 0);
}

TEST(RunArgv, CancelStopsWaiting) {
  TempDir d;
  // Set before the run begins, so the tool is started and then ended on the first pass of the read
  // loop.
  std::atomic<bool> cancel{true};
  RunOptions o;
  o.cancel = &cancel;
  EXPECT_EQ(run_argv({d.script("slow", "exec sleep 60\n").string()}, o).outcome,
            RunResult::Outcome::kCancelled);
}

TEST(ToolArgv, OneArgumentForThePrompt) {
  const std::string prompt = persona_prompt("小水", "你好 ; rm -rf /");
  EXPECT_NE(prompt.find("小水"), std::string::npos);
  // The message has to be the unchanged end of the prompt, shell characters included.
  EXPECT_EQ(prompt.substr(prompt.size() - std::string("你好 ; rm -rf /").size()),
            "你好 ; rm -rf /");
  EXPECT_EQ(tool_argv({"claude", "/x/claude"}, prompt, "m"),
            (std::vector<std::string>{"/x/claude", "-p", prompt}));
  EXPECT_EQ(tool_argv({"codex", "/x/codex"}, prompt, "m"),
            (std::vector<std::string>{"/x/codex", "exec", prompt}));
  EXPECT_EQ(tool_argv({"ollama", "/x/ollama"}, prompt, "m"),
            (std::vector<std::string>{"/x/ollama", "run", "m", prompt}));
}

}  // namespace
}  // namespace nubo::llm
