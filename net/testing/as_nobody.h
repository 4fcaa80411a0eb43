// Tests only: another account of the machine, played by the user nobody (present on every Debian
// system). The work runs in a child process that has dropped to nobody; it reports numbers back
// through `report` and may watch `done`, which reaches end of input once the test calls finish().
// Needs root; tests check can_play_another_user() first.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace nubo::testing {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

inline bool can_play_another_user() { return ::geteuid() == 0; }

class AsNobody {
 public:
  explicit AsNobody(const std::function<void(int report, int done)>& work) {
    int up[2], down[2];
    if (::pipe(up) != 0) return;
    if (::pipe(down) != 0) {
      ::close(up[0]);
      ::close(up[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      if (::setgroups(0, nullptr) == 0 && ::setresgid(kNogroup, kNogroup, kNogroup) == 0 &&
          ::setresuid(kNobody, kNobody, kNobody) == 0) {
        work(up[1], down[0]);
      } else {
        int failed = -1;
        (void)!::write(up[1], &failed, sizeof failed);
      }
      char c;
      (void)!::read(down[0], &c, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    report_ = up[0];
    done_ = down[1];
  }
  ~AsNobody() {
    finish();
    if (report_ >= 0) ::close(report_);
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;

  // The child's next number; -1 when it reported none within 10 s or has ended.
  int next() {
    int value = -1;
    pollfd p{report_, POLLIN, 0};
    if (report_ < 0 || ::poll(&p, 1, 10'000) != 1) return -1;
    if (::read(report_, &value, sizeof value) != sizeof value) return -1;
    return value;
  }

  // Lets the child end (its `done` reads end of input) and waits for it.
  void finish() {
    if (done_ >= 0) ::close(done_);
    done_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int done_ = -1;
};

// Reports a number through `report`.
inline void say(int report, int value) { (void)!::write(report, &value, sizeof value); }

// Work for AsNobody: a squatter on a free loopback port (or `port` when given). Reports the port
// (-1 when it cannot listen), takes every connection and counts the bytes sent to it until
// `done`, then reports the count and the number of connections.
inline void count_bytes_received(int report, int done, int port = 0) {
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return say(report, -1);
  say(report, ntohs(a.sin_port));
  std::vector<pollfd> watch{{done, POLLIN, 0}, {l, POLLIN, 0}};
  int received = 0, connections = 0;
  for (;;) {
    if (::poll(watch.data(), watch.size(), -1) < 0) break;
    if (watch[0].revents) break;
    if (watch[1].revents & POLLIN) {
      const int c = ::accept(l, nullptr, nullptr);
      if (c >= 0) watch.push_back({c, POLLIN, 0}), ++connections;
    }
    for (size_t i = 2; i < watch.size(); ++i) {
      if (!watch[i].revents) continue;
      char buf[4096];
      const ssize_t n = ::read(watch[i].fd, buf, sizeof buf);
      if (n > 0)
        received += static_cast<int>(n);
      else
        watch[i].events = 0;  // closed: stop watching, keep the slot
    }
  }
  // What the tested side sent is in the kernel's buffers by now: take the connections still
  // queued and read everything left, so nothing sent goes uncounted.
  ::fcntl(l, F_SETFL, O_NONBLOCK);
  for (int c; (c = ::accept(l, nullptr, nullptr)) >= 0; ++connections)
    watch.push_back({c, POLLIN, 0});
  for (size_t i = 2; i < watch.size(); ++i) {
    ::fcntl(watch[i].fd, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(watch[i].fd, buf, sizeof buf)) > 0;)
      received += static_cast<int>(n);
  }
  say(report, received);
  say(report, connections);
}

}  // namespace nubo::testing
