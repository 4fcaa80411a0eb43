// Running a local language-model command-line tool (the Claude CLI, the Codex CLI or Ollama) for a
// chat reply. The tool is started with an argument vector, never through a shell, so nothing the
// user types can change the command that runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// How many language-model runs one server lets run at once; a chat beyond them is told the pet is
// busy rather than queued behind runs that may each take a minute.
#ifndef NUBO_LLM_MAX_RUNS
#define NUBO_LLM_MAX_RUNS 3
#endif

namespace nubo::llm {

// The tools we know how to drive, in the order they are preferred when none is named.
const std::vector<std::string>& known_tools();

// The executable `name` on `search_path` (a PATH-style list), or nullopt. Names with a slash are
// not looked up.
std::optional<std::string> find_on_path(const std::string& name, const std::string& search_path);

struct FoundTool {
  std::string name;  // "claude", "codex" or "ollama"
  std::string path;  // the executable that runs
};

// `wanted` named: that tool, if installed. Otherwise the first installed of known_tools().
// Looks in the process's PATH, then in the user's ~/.local/bin.
std::optional<FoundTool> find_tool(const std::optional<std::string>& wanted = std::nullopt);

// The prompt: a short persona for the pet called `pet_name`, then the user's message, as one text.
std::string persona_prompt(const std::string& pet_name, const std::string& message);

// The argument vector that asks `tool` for one answer to `prompt` (argv[0] is the tool's path).
std::vector<std::string> tool_argv(const FoundTool& tool, const std::string& prompt,
                                   const std::string& ollama_model);

struct RunResult {
  enum class Outcome { kOk, kFailed, kTimedOut, kCancelled } outcome = Outcome::kFailed;
  // The tool's standard output split where reads ended on a line boundary, so the pieces follow
  // how the tool streamed its answer; joined they are the whole output without its final newline.
  std::vector<std::string> pieces;
  std::string reason;  // why it failed, for the reply text
};

struct RunOptions {
  std::chrono::milliseconds timeout{60'000};
  std::chrono::milliseconds kill_grace{2'000};  // SIGTERM to SIGKILL
  size_t max_output_bytes = 256 * 1024;         // more is dropped
  const std::atomic<bool>* cancel = nullptr;    // set to stop waiting and end the tool
  std::string working_dir;                      // where the tool runs; unchanged when empty
};

// Runs argv (stdin /dev/null, in its own process group) until it ends, the time limit passes or
// `cancel` is set; on the way out the whole group is ended (SIGTERM, then SIGKILL).
RunResult run_argv(const std::vector<std::string>& argv, const RunOptions& options = {});

// A chat reply as the pet gives it: the tool's pieces, or one clear line in Chinese when the tool
// is missing, fails or does not answer in time. Never throws.
struct LlmReply {
  std::vector<std::string> pieces;
  bool ok = false;
};
LlmReply run_tool(const std::optional<std::string>& wanted, const std::string& pet_name,
                  const std::string& message, const std::string& ollama_model,
                  const RunOptions& options = {});

// Thrown when every run slot is taken; what() is the reply's text for the user.
struct Busy : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The language-model runs of one server: at most `max_runs` at once, all ended by cancel().
// Any thread may call any member.
class Runner {
 public:
  explicit Runner(size_t max_runs = NUBO_LLM_MAX_RUNS) : max_runs_(max_runs) {}
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // run_tool() in a free slot; throws Busy at once when there is none. Without options.cancel
  // the run stops on this runner's cancel().
  LlmReply run(const std::optional<std::string>& wanted, const std::string& pet_name,
               const std::string& message, const std::string& ollama_model,
               RunOptions options = {});
  // Ends every run now (each answers as cancelled) and every later one at once.
  void cancel() { cancelled_ = true; }
  size_t running() const { return running_.load(); }

 private:
  const size_t max_runs_;
  std::atomic<size_t> running_{0};
  std::atomic<bool> cancelled_{false};
};

}  // namespace nubo::llm
