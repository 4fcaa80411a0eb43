#include "probes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "net/socket_owner.h"

extern char** environ;

namespace nubo {
namespace {

constexpr int kConnectTimeoutMs = 2000;

// Waits for a non-blocking connect to finish; true when it succeeded within the deadline.
bool finish_connect(int fd) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
  }
}

// Runs `which NAME` with stdin, stdout and stderr on /dev/null; true when it exited with 0.
bool which_finds(const char* name) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char which[] = "which";
  std::string arg(name);
  char* argv[] = {which, arg.data(), nullptr};
  pid_t pid = -1;
  // posix_spawnp searches the PATH of this process; the name is an argument, never shell text.
  int rc = posix_spawnp(&pid, "which", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool check_local_server(std::uint16_t port) {
  if (port == 0) return false;  // nothing can listen on port 0
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS || errno == EINTR) {
    open = finish_connect(fd);
  }
  // Another account's listener is no server of ours: the answer is the one for a closed port.
  if (open) open = net::server_is_own_user(fd);
  ::close(fd);
  return open;
}

std::vector<std::string> detect_local_llm() {
  std::vector<std::string> found;
  for (const char* name : {"claude", "codex", "ollama"}) {
    if (which_finds(name)) found.emplace_back(name);
  }
  return found;
}

bool detect_nubo_server() { return which_finds("nubo-server"); }

}  // namespace nubo
