// The HTTP/1.1 server both nubo servers listen with, on Boost.Beast.
//
// Built for a port every local process and every web page can reach:
//   - network I/O is asynchronous, one event loop per network thread; a connection costs a
//     socket, never a thread, so slow, idle or silent clients cannot take a thread from real ones;
//   - the whole request head must arrive within a deadline, or the connection is dropped;
//   - head checks run on the head alone, before one byte of the body is read;
//   - the body cap holds while the body is read, chunked or not (413, then the connection closes);
//   - handlers run on the network thread of their connection, right after its request is read,
//     so a quick answer never changes threads: a handler must therefore never wait (on a child
//     process, a lock held for long, another server). What may wait goes into a streamed answer,
//     whose producer runs on a pool of worker threads and hands its pieces back to the network
//     side, so a slow reader never blocks it either;
//   - past the connection cap, the connection whose request (head or body) has been arriving the
//     longest makes room.
// Handlers and producers may be called on several threads at once; everything else is for one
// owner thread, except stop(), which any thread (a signal watcher) may call. Binding fails with
// -1, never throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace nubo::http {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // the target's path, percent-decoded
  std::string body;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::multimap<std::string, std::string> params;   // query, and url-encoded form fields
  std::vector<std::string> matches;                 // the route pattern's groups; [0] is the path

  bool has_header(const std::string& name) const;
  std::string get_header_value(const std::string& name) const;  // "" when absent
  bool has_param(const std::string& name) const;
  std::string get_param_value(const std::string& name) const;  // "" when absent
};

// Writes one piece of a streamed answer; false once the client is gone (the rest can be skipped).
using ChunkWriter = std::function<bool(std::string_view)>;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the answer is streamed (chunked): after the handler returns, the producer runs on a
  // worker thread, where it may wait, and writes the pieces; `on_done` runs once after it,
  // whatever happened.
  std::function<void(const ChunkWriter&)> producer;
  std::function<void()> on_done;

  void set_header(const std::string& name, const std::string& value);
  std::string get_header_value(const std::string& name) const;
  void set_content(std::string content, const std::string& content_type);
  void set_stream(const std::string& content_type, std::function<void(const ChunkWriter&)> producer,
                  std::function<void()> on_done = {});
};

using Handler = std::function<void(const Request&, Response&)>;
// Looks at a request head (no body yet, `params` from the query only): nullopt lets it through,
// otherwise the answer, after which the connection closes without reading the body.
using HeadCheck = std::function<std::optional<Response>(const Request&)>;
// Gives a body to an answer the server made itself (404, 413, ...) or a handler left bodiless.
using ErrorBody = std::function<void(const Request&, Response&)>;

struct Limits {
  size_t max_head_bytes = 32 * 1024;
  size_t max_body_bytes = 1 << 20;
  std::chrono::milliseconds head_deadline{10'000};  // whole head, counted from the first wait
  std::chrono::milliseconds body_deadline{30'000};  // whole body
  std::chrono::milliseconds write_deadline{30'000};
  size_t max_connections = 512;
  size_t max_queued_stream_bytes = 8 << 20;  // a stream whose reader falls this far behind ends
  int backlog = 512;
  int network_threads = 2;  // one waiting handler (a slow disk) holds up only its loop's share
  int workers = 16;         // for streamed answers' producers
};

class Server {
 public:
  explicit Server(Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes: `pattern` is an ECMAScript regular expression that must match the whole path.
  // Register before run(); the first matching route of the request's method answers.
  void Get(const std::string& pattern, Handler handler);
  void Post(const std::string& pattern, Handler handler);
  void Delete(const std::string& pattern, Handler handler);
  // Head checks run in the order they were added; the first answer is the one sent.
  void add_head_check(HeadCheck check);
  void set_error_body(ErrorBody fill);
  const Limits& limits() const;
  void set_max_body_bytes(size_t bytes);
  // Who may connect. By default only this user's programs: loopback is shared by every account of
  // the machine, so a connection from another account's program is closed before a byte of it is
  // read. A service behind a reverse proxy that runs under its own account answers that proxy
  // alone instead: connections from any other address than `address` are closed. Before run().
  void accept_only_from(const std::string& address);

  // Binds 127.0.0.1:`port` (0 picks a free port) with SO_REUSEADDR only, so a second server on
  // the same port fails instead of sharing it. Answers the bound port, or -1 with the reason in
  // `*why` when given (std::errc::address_in_use for a port another socket holds).
  int bind_loopback(int port, std::error_code* why = nullptr);
  // Serves until stop(), then waits for the handlers still running; returns at once if stop()
  // came first. Serves once: a stopped server stays stopped.
  void run();
  // Closes the port and every connection and makes run() return. Any thread, any time.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nubo::http
