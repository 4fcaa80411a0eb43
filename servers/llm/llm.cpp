/*
 * Finds a command-line language-model tool, runs it once as a child process and turns its output
 * into reply pieces. Runner::run claims a slot and calls run_tool, which chains find_tool,
 * persona_prompt, tool_argv and run_argv. run_argv reports trouble in its RunResult, and run_tool
 * turns each outcome into text for the user. Runs of one Runner share its atomic slot count and,
 * unless the caller brings a cancel flag, its cancelled_ flag, which run_argv polls while it
 * reads.
 */
#include "llm/llm.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace nubo::llm {

namespace {

using Clock = std::chrono::steady_clock;

// stat follows symbolic links, so a link to an executable counts. The regular-file test is needed
// because X_OK also succeeds on a folder that may be entered.
bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string trim_trailing_newlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The last non-empty line of a tool's error output, cut to a readable length.
std::string last_line(const std::string& text) {
  // Trimmed first, or a text ending in a newline would yield an empty last line: "first\nmodel
  // missing\n" gives "model missing".
  std::string t = trim_trailing_newlines(text);
  const size_t nl = t.find_last_of('\n');
  if (nl != std::string::npos) t = t.substr(nl + 1);
  if (t.size() > 300) t = t.substr(0, 300) + "…";
  return t;
}

// Ends the tool's whole process group: SIGTERM, then SIGKILL when it lingers.
void end_group(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(-pid, SIGTERM);
  const auto deadline = Clock::now() + grace;
  int status = 0;
  while (Clock::now() < deadline) {
    // Only the group's leader is our child and can be reaped here. Once it is gone, the rest of
    // the group gets no more of the grace time.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);  // anything the tool left behind in its group
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// The user's home folder: $HOME, else the password database's (reentrant: chats look tools up on
// worker threads); empty when neither names an absolute path.
std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  passwd pw{};
  passwd* found = nullptr;
  // The string fields of pw point into this buffer, so pw_dir has to be copied into the returned
  // string before the buffer goes away.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      pw.pw_dir && pw.pw_dir[0] == '/')
    return pw.pw_dir;
  return {};
}

}  // namespace

const std::vector<std::string>& known_tools() {
  static const std::vector<std::string> tools = {"claude", "codex", "ollama"};
  return tools;
}

std::optional<std::string> find_on_path(const std::string& name, const std::string& search_path) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  size_t start = 0;
  // For "/a:/b", start takes the values 0 and 3 and then 6, which is past the size of 5. An empty
  // list makes one pass with an empty entry, which is skipped.
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    const std::string dir = search_path.substr(start, end - start);
    // An empty entry means the current folder; a server should not run whatever lies there.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      if (executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<FoundTool> find_tool(const std::optional<std::string>& wanted) {
  const char* env_path = std::getenv("PATH");
  std::string search = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  // Tools installed for one user land in ~/.local/bin, which a terminal's PATH usually has and a
  // user service's does not: looked at last, so that PATH keeps its say.
  if (const std::string home = home_dir(); !home.empty()) search += ":" + home + "/.local/bin";
  if (wanted) {
    if (auto p = find_on_path(*wanted, search)) return FoundTool{*wanted, *p};
    return std::nullopt;
  }
  // Each name is searched through the whole list before the next one is tried, so claude in the
  // last folder still wins over codex in the first.
  for (const auto& name : known_tools())
    if (auto p = find_on_path(name, search)) return FoundTool{name, *p};
  return std::nullopt;
}

std::string persona_prompt(const std::string& pet_name, const std::string& message) {
  return "你是「" + pet_name +
         "」，一只住在主人电脑桌面上的小水母宠物，性格温柔、好奇、有点调皮。"
         "请始终以" +
         pet_name +
         "的身份、用中文回答，语气亲切可爱，简短地回一到三句话；不要说自己是 AI、模型或程序，"
         "也不要执行任何命令或修改文件。\n\n主人对你说：\n" +
         message;
}

std::vector<std::string> tool_argv(const FoundTool& tool, const std::string& prompt,
                                   const std::string& ollama_model) {
  if (tool.name == "claude") return {tool.path, "-p", prompt};
  if (tool.name == "codex") return {tool.path, "exec", prompt};
  // Any name but the two above gets Ollama's form, so a tool added to known_tools() needs its own
  // case here.
  return {tool.path, "run", ollama_model, prompt};
}

RunResult run_argv(const std::vector<std::string>& argv, const RunOptions& options) {
  // The outcome starts as kFailed, so the early returns below only have to fill in the reason.
  RunResult result;
  if (argv.empty()) {
    result.reason = "没有要运行的程序";
    return result;
  }
  int out_pipe[2], err_pipe[2];
  // Close-on-exec matters when several runs start at once: a tool that inherited another run's
  // write end would keep that run from seeing end of file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.reason = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.reason = std::string("pipe: ") + std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child carries out these actions in the order they are added. The copies made on 1 and 2
  // survive exec, while the close-on-exec originals do not; closing from 3 upwards has to come
  // after the copying, or the pipe ends would be gone.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The server's own sockets (the listening one above all) must not live on in the tool.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // The folder changes in the child alone; a chdir in the server would move all of its threads.
  if (!options.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time-out ends the tool and whatever it started; the server blocks
  // SIGINT/SIGTERM in its threads, and the tool must not inherit that.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // exec resets handled signals by itself but leaves ignored ones ignored, so those the tool
  // should react to are put back to their default explicitly.
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's own pid, which is why kill(-pid) reaches the
  // whole group later.
  posix_spawnattr_setpgroup(&attr, 0);
  // Attributes set above without their flag here would be silently ignored.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  // The pointers borrow from argv, which outlives the spawn call. The cast only satisfies the C
  // signature; the strings are not written to.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  // The write ends are closed below whether or not the spawn worked: as long as the parent held
  // them, read would never report end of file.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawnp returns the error number itself, so rc is what gets described, not errno.
    result.reason = "无法启动 " + argv[0] + "：" + std::strerror(rc);
    return result;
  }

  std::string out, err;
  std::vector<size_t> cuts;  // offsets in `out` where a read ended on a line boundary
  const auto deadline = Clock::now() + options.timeout;
  bool out_open = true, err_open = true;
  char buf[8192];
  // The loop ends by itself only when both streams are closed. A break leaves at least one marked
  // open, and the code after the loop relies on that to know that the tool must be ended.
  while (out_open || err_open) {
    if (options.cancel && options.cancel->load()) {
      result.outcome = RunResult::Outcome::kCancelled;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.outcome = RunResult::Outcome::kTimedOut;
      break;
    }
    // poll skips an entry whose descriptor is negative and reports no events for it, so a closed
    // stream needs no special case.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    // Waits are cut to 200 ms so that the cancel flag is seen soon: with 60 s left poll waits at
    // most 200 ms, with 35 ms left at most 35 ms.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 200)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    // Any event leads to a read, not just POLLIN: a hang-up may come alone, and the read then
    // returns 0 and closes the stream.
    if (fds[0].revents) {
      const ssize_t got = ::read(out_pipe[0], buf, sizeof buf);
      if (got > 0) {
        // Output beyond the limit is still read and then dropped; if it were left in the pipe, the
        // tool would block on a full one.
        if (out.size() < options.max_output_bytes)
          out.append(buf, std::min<size_t>(got, options.max_output_bytes - out.size()));
        if (!out.empty() && out.back() == '\n') cuts.push_back(out.size());
      } else if (got == 0 || errno != EINTR) {
        out_open = false;
      }
    }
    if (fds[1].revents) {
      const ssize_t got = ::read(err_pipe[0], buf, sizeof buf);
      if (got > 0) {
        // The size is checked before appending a whole read, so err can pass 64 KiB by less than
        // one buffer.
        if (err.size() < 64 * 1024) err.append(buf, got);
      } else if (got == 0 || errno != EINTR) {
        err_open = false;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);

  if (out_open || err_open) {
    // Timed out or cancelled: the tool is still running.
    end_group(pid, options.kill_grace);
    result.reason = result.outcome == RunResult::Outcome::kTimedOut ? "超时" : "已取消";
    return result;
  }
  // Both streams are closed; the tool is ending (or has handed them to a child it left behind).
  int status = 0;
  pid_t waited = 0;
  // End of file can arrive before the exit status does, so the tool gets the rest of its time
  // limit to finish.
  while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (waited == 0) {
    end_group(pid, options.kill_grace);
    result.outcome = RunResult::Outcome::kTimedOut;
    result.reason = "超时";
    return result;
  }
  ::kill(-pid, SIGKILL);  // nothing of the tool outlives its answer

  const std::string text = trim_trailing_newlines(out);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // With out "one\ntwo three\nfour\n\n" and reads ending at 14 and 20, text is 18 long and cuts
    // becomes 14, 20, 18. That gives the pieces 0 to 14 and 14 to 18; the last cut adds nothing,
    // as from is already 18.
    size_t from = 0;
    cuts.push_back(text.size());
    for (size_t cut : cuts) {
      cut = std::min(cut, text.size());
      if (cut > from) result.pieces.push_back(text.substr(from, cut - from));
      from = std::max(from, cut);
    }
    // A tool that exits with 0 but printed nothing except line ends counts as failed.
    if (result.pieces.empty()) {
      result.reason = "没有输出任何内容";
      return result;
    }
    result.outcome = RunResult::Outcome::kOk;
    return result;
  }
  if (WIFEXITED(status)) {
    result.reason = "退出码 " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.reason = "被信号 " + std::to_string(WTERMSIG(status)) + " 结束";
  }
  // Standard output stands in when the error stream is empty, since some tools print their errors
  // there.
  const std::string detail = last_line(err.empty() ? out : err);
  if (!detail.empty()) result.reason += "（" + detail + "）";
  return result;
}

LlmReply run_tool(const std::optional<std::string>& wanted, const std::string& pet_name,
                  const std::string& message, const std::string& ollama_model,
                  const RunOptions& options) {
  LlmReply reply;
  const auto tool = find_tool(wanted);
  if (!tool) {
    reply.pieces = {
        wanted ? "本地模型暂时无法回复：找不到 " + *wanted + "，请确认它已安装并在 PATH 中。"
               : "本地模型暂时无法回复：没有找到 claude、codex 或 ollama，请先安装其中一个。"};
    return reply;
  }
  RunResult run =
      run_argv(tool_argv(*tool, persona_prompt(pet_name, message), ollama_model), options);
  switch (run.outcome) {
    case RunResult::Outcome::kOk:
      reply.pieces = std::move(run.pieces);
      reply.ok = true;
      break;
    case RunResult::Outcome::kTimedOut:
      reply.pieces = {"（" + pet_name + "想了太久……本地模型 " + tool->name + " 没有在 " +
                      std::to_string(options.timeout.count() / 1000) + " 秒内回答，请稍后再试）"};
      break;
    case RunResult::Outcome::kCancelled:
      reply.pieces = {"（本地宠物服务正在关闭，" + pet_name + "没能回答）"};
      break;
    case RunResult::Outcome::kFailed:
      reply.pieces = {"本地模型暂时无法回复：" + tool->name + " " + run.reason};
      break;
  }
  return reply;
}

LlmReply Runner::run(const std::optional<std::string>& wanted, const std::string& pet_name,
                     const std::string& message, const std::string& ollama_model,
                     RunOptions options) {
  size_t now = running_.load();
  // A failed exchange reloads now, so the limit is tested again before each try. If two threads
  // both see 2 of 3 slots taken, one moves the count to 3 and the other then reads 3 and throws
  // Busy.
  do {
    if (now >= max_runs_) throw Busy(pet_name + "正忙着回答别的消息，请稍后再试。");
  } while (!running_.compare_exchange_weak(now, now + 1));
  // Gives the slot back on return and on an exception alike, so it has to be built right after the
  // claim succeeds.
  struct Slot {
    std::atomic<size_t>& running;
    ~Slot() { --running; }
  } slot{running_};
  // options is this call's own copy, so the caller's stays as it was. The run keeps a pointer into
  // this Runner, which must therefore outlive it.
  if (!options.cancel) options.cancel = &cancelled_;
  return run_tool(wanted, pet_name, message, ollama_model, options);
}

}  // namespace nubo::llm
