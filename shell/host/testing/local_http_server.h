// A tiny HTTP/1.1 server for tests: listens on loopback, counts every connection it accepts, and
// answers each request (Connection: close) with whatever raw bytes the test's handler returns.
// It can also listen on 127.0.0.2 and [::1] at the same port, so that a test can prove that a
// request to one of those addresses never connected.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nubo::testing {

// One request as serve() parsed it. The body is cut short when the client closed before sending as
// much as its Content-Length announced.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // Names are compared exactly, so ask in lower case: "content-length", not "Content-Length". The
  // first of repeated headers wins, and an absent header reads the same as an empty one.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return {};
  }
};

// Adds Content-Length and Connection itself, so `headers` should hold neither. A body of "ok"
// gives "Content-Length: 2".
inline std::string http_response(int status, const std::string& reason,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

// One thread accepts, and each connection gets its own worker thread that serves a single request
// and closes. The handler runs on those workers, possibly several at once, so state it shares with
// the test needs its own guarding.
class LocalHttpServer {
 public:
  using Handler = std::function<std::string(const ReceivedRequest&)>;

  // Listens on 127.0.0.1 at a free port; with `all_loopback` also on 127.0.0.2 and [::1] at the
  // same port where the system allows it.
  explicit LocalHttpServer(Handler handler, bool all_loopback = false)
      : handler_(std::move(handler)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets the system pick a free one; getsockname() below reads back which.
    a.sin_port = 0;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    int fd = listen_on(reinterpret_cast<sockaddr*>(&a), sizeof a, AF_INET);
    if (fd < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    fds_.push_back(fd);
    if (all_loopback) {
      // `a` still carries the port getsockname() filled in, so only the address changes. Failing
      // to listen here or on [::1] is tolerated.
      inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
      if ((fd = listen_on(reinterpret_cast<sockaddr*>(&a), sizeof a, AF_INET)) >= 0)
        fds_.push_back(fd);
      sockaddr_in6 b{};
      b.sin6_family = AF_INET6;
      b.sin6_port = htons(port_);
      b.sin6_addr = in6addr_loopback;
      if ((fd = listen_on(reinterpret_cast<sockaddr*>(&b), sizeof b, AF_INET6)) >= 0) {
        fds_.push_back(fd);
        ipv6_ = true;
      }
    }
    if (pipe(stop_pipe_) != 0) throw std::runtime_error("pipe failed");
    // Started last: accept_loop() reads fds_ and the pipe without a lock, so both must be complete
    // by now.
    thread_ = std::thread([this] { accept_loop(); });
  }

  // The byte in the pipe wakes poll(). The accept thread is joined before the workers are taken,
  // so none can be added afterwards. Joining the workers lasts until each has finished its
  // connection, so handlers must return and clients must send their request or close.
  ~LocalHttpServer() {
    (void)!write(stop_pipe_[1], "x", 1);
    thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    for (int fd : fds_) close(fd);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
  }

  int port() const { return port_; }
  bool listens_on_ipv6() const { return ipv6_; }
  // Counted at accept, before anything is read, so a client that connects and sends nothing shows
  // up here but not in requests().
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Returns a listening socket the caller must close, or -1 with nothing left open.
  static int listen_on(sockaddr* addr, socklen_t len, int family) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, addr, len) != 0 || listen(fd, 16) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void accept_loop() {
    for (;;) {
      std::vector<pollfd> p{{stop_pipe_[0], POLLIN, 0}};
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      // Waits without a timeout. After an interrupting signal the revents are still 0, so the loop
      // simply polls again.
      if (poll(p.data(), p.size(), -1) < 0 && errno != EINTR) return;
      if (p[0].revents) return;
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        int c = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, c] { serve(c); });
      }
    }
  }

  void serve(int c) {
    std::string data;
    char buf[65536];
    size_t head_end;
    // The head may arrive in pieces, so the search repeats after each read. Whatever follows the
    // blank line is already the start of the body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return (void)close(c);
      data.append(buf, n);
    }
    ReceivedRequest r;
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    r.method = first.substr(0, first.find(' '));
    // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and 6,
    // giving 2 characters from position 4, "/a".
    r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    // `head` excludes the closing blank line, so a request without headers has no line end at all
    // and the loop is skipped.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace_back(name, value);
      pos = e + 2;
    }
    // A missing header gives an empty string, which converts to 0, so no body is waited for.
    size_t length = std::strtoul(r.header("content-length").c_str(), nullptr, 10);
    r.body = data.substr(head_end + 4);
    while (r.body.size() < length) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      r.body.append(buf, n);
    }
    // Counted before the handler runs, so a client that has its answer finds its request already
    // counted.
    ++requests_;
    std::string out = handler_(r);
    for (size_t off = 0; off < out.size();) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // hung up into an error instead of a SIGPIPE that would end the test process.
      ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += n;
    }
    close(c);
  }

  Handler handler_;
  std::vector<int> fds_;
  int port_ = 0;
  bool ipv6_ = false;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// Polls `condition` until it holds or `timeout` passes; returns whether it held.
template <typename F>
bool wait_until(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // The deadline is checked only after the condition failed, so the condition runs at least once,
  // even with a zero timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace nubo::testing
