#include "common/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <deque>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <unordered_map>

#include <unistd.h>

#include "net/socket_owner.h"

namespace nubo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string text(beast::string_view v) { return std::string(v.data(), v.size()); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void parse_params(std::string_view text, std::multimap<std::string, std::string>& out) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(at, end - at);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos)
        out.emplace(decode(pair, true), "");
      else
        out.emplace(decode(pair.substr(0, eq), true), decode(pair.substr(eq + 1), true));
    }
    at = end + 1;
  }
}

const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

struct Route {
  std::string method;
  std::regex pattern;
  Handler handler;
};

}  // namespace

bool Request::has_header(const std::string& name) const { return headers.count(lower(name)) > 0; }

std::string Request::get_header_value(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

bool Request::has_param(const std::string& name) const { return params.count(name) > 0; }

std::string Request::get_param_value(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

void Response::set_header(const std::string& name, const std::string& value) {
  for (auto& [n, v] : headers)
    if (lower(n) == lower(name)) {
      v = value;
      return;
    }
  headers.emplace_back(name, value);
}

std::string Response::get_header_value(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (lower(n) == lower(name)) return v;
  return "";
}

void Response::set_content(std::string content, const std::string& content_type) {
  body = std::move(content);
  set_header("Content-Type", content_type);
}

void Response::set_stream(const std::string& content_type,
                          std::function<void(const ChunkWriter&)> produce,
                          std::function<void()> done) {
  set_header("Content-Type", content_type);
  producer = std::move(produce);
  on_done = std::move(done);
}

class Connection;

struct Server::Impl {
  explicit Impl(Limits l) : limits(l) {
    const int n = std::max(1, limits.network_threads);
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    acceptor.emplace(*loops.front());
  }

  Limits limits;
  std::vector<Route> routes;
  std::vector<HeadCheck> head_checks;
  ErrorBody error_body;

  // One event loop per network thread. A connection lives on one loop for its whole life, so a
  // request is read, answered and written on one thread without a hand-over; the acceptor lives
  // on the first loop and deals the connections out in turn.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  size_t next_loop = 0;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards conns
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;

  // Declared last: destroyed (joined) first, while the loops the connections use live on.
  std::unique_ptr<asio::thread_pool> workers;

  void accept();
  void make_room();
  void close_all();

  // Loopback is shared by every account of the machine: a connection whose other end is not
  // this user's is closed before a byte of it is read. Said once per account, not per connection.
  std::mutex refused_mu;
  std::set<uid_t> refused_users;
  std::optional<asio::ip::address> proxy;
  bool from_own_user(tcp::socket& sock) {
    if (proxy) {
      beast::error_code ec;
      const auto peer = sock.remote_endpoint(ec);
      return !ec && peer.address() == *proxy;
    }
    const auto owner = net::peer_owner(sock.native_handle());
    if (owner && *owner == ::geteuid()) return true;
    // An unknown owner is mostly a client that has closed already (a port probe): not worth a
    // line, and closing its connection loses nothing.
    if (!owner) return false;
    std::lock_guard lock(refused_mu);
    if (refused_users.insert(*owner).second)
      std::fprintf(stderr,
                   "nubo-server: refusing connections from another user of this machine (uid "
                   "%u)\n",
                   static_cast<unsigned>(*owner));
    return false;
  }

  const Route* route(Request& req) const {
    // HEAD is answered by the GET route, without the body.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    for (const auto& r : routes) {
      if (r.method != method) continue;
      std::smatch m;
      if (std::regex_match(req.path, m, r.pattern)) {
        req.matches.assign(m.begin(), m.end());
        return &r;
      }
    }
    return nullptr;
  }

  void fill_error(const Request& req, Response& res) const {
    if (res.body.empty() && res.status >= 400 && error_body) error_body(req, res);
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl* srv, tcp::socket sock)
      : srv_(srv), sock_(std::move(sock)), timer_(sock_.get_executor()) {}

  // Any thread: the connection is ended on its own strand.
  void close_soon() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  bool waiting_for_client() const { return waiting_client_.load(); }
  Clock::time_point request_since() const {
    return Clock::time_point(Clock::duration(request_since_.load()));
  }

  // Any thread: the connection starts reading on its own loop.
  void start_soon() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->read_head(); });
  }

 private:
  void close() {
    if (closed_) return;
    closed_ = true;
    waiting_client_ = false;
    beast::error_code ec;
    timer_.cancel();
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    std::lock_guard lock(srv_->mu);
    srv_->conns.erase(this);
  }

  // Ends a connection whose client may still be sending (a refused body): closing with unread
  // bytes would reset the connection and could destroy the answer before the client reads it,
  // so stop sending, then read and drop what still comes for a moment.
  void linger() {
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    arm(std::chrono::milliseconds(1000));
    drain_ = std::make_shared<std::array<char, 16384>>();
    drain();
  }

  void drain() {
    sock_.async_read_some(asio::buffer(*drain_),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > (4u << 20)) return self->close();
                            self->drain();
                          });
  }

  void arm(std::chrono::milliseconds d) {
    const uint64_t gen = ++timer_gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->close();
    });
  }

  void disarm() {
    ++timer_gen_;
    timer_.cancel();
  }

  void read_head() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(srv_->limits.max_head_bytes));
    parser_->body_limit(srv_->limits.max_body_bytes);
    req_ = Request{};
    request_since_ = Clock::now().time_since_epoch().count();
    waiting_client_ = true;
    arm(srv_->limits.head_deadline);
    bhttp::async_read_header(
        sock_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    waiting_client_ = false;
    if (closed_) return;
    if (ec == bhttp::error::header_limit) return refuse(431);
    // A declared length over the cap is refused on the head, once its path is known.
    const bool too_long = ec == bhttp::error::body_limit;
    if (ec && !too_long) return close();
    auto& msg = parser_->get();
    req_.method = text(msg.method_string());
    req_.target = text(msg.target());
    const size_t q = req_.target.find('?');
    req_.path = decode(std::string_view(req_.target).substr(0, q), false);
    if (q != std::string::npos)
      parse_params(std::string_view(req_.target).substr(q + 1), req_.params);
    for (const auto& f : msg) req_.headers.emplace(lower(text(f.name_string())), text(f.value()));
    keep_alive_ = parser_->keep_alive();

    for (const auto& check : srv_->head_checks) {
      if (auto answer = check(req_)) {
        keep_alive_ = false;
        return send(std::move(*answer));
      }
    }
    if (too_long) return refuse(413);
    if (lower(req_.get_header_value("Expect")) == "100-continue" && !parser_->is_done()) {
      auto text = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      arm(srv_->limits.write_deadline);
      asio::async_write(sock_, asio::buffer(*text),
                        [self = shared_from_this(), text](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    waiting_client_ = true;  // still the same request: its start time stands
    arm(srv_->limits.body_deadline);
    bhttp::async_read(
        sock_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    waiting_client_ = false;
    if (closed_) return;
    if (ec == bhttp::error::body_limit) return refuse(413);
    if (ec) return close();
    disarm();
    req_.body = std::move(parser_->get().body());
    parser_.reset();
    const std::string type = lower(req_.get_header_value("Content-Type"));
    if (type.rfind("application/x-www-form-urlencoded", 0) == 0)
      parse_params(req_.body, req_.params);
    handle();
  }

  // The handler runs right here, on this connection's network thread; a streamed answer's
  // producer, which may wait, runs on a worker.
  void handle() {
    Response res;
    if (const Route* r = srv_->route(req_)) {
      try {
        r->handler(req_, res);
      } catch (const std::exception&) {
        res = Response{};
        res.status = 500;
      }
    } else {
      res.status = 404;
    }
    srv_->fill_error(req_, res);
    if (!res.producer) return send(std::move(res));
    asio::post(*srv_->workers,
               [self = shared_from_this(), res = std::move(res)]() mutable { self->produce(res); });
  }

  // On a worker thread: runs a streamed answer's producer.
  void produce(Response& res) {
    // A streamed answer: the head with the first piece, each piece as it is written, the end
    // after the producer.
    std::string head = head_text(res, true);
    ChunkWriter write = [this, &head](std::string_view piece) {
      if (piece.empty()) return !gone_.load();
      if (gone_.load() || queued_bytes_.load() > srv_->limits.max_queued_stream_bytes) return false;
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      std::string chunk = std::move(head);
      head.clear();
      chunk += size;
      chunk.append(piece);
      chunk += "\r\n";
      queued_bytes_ += chunk.size();
      asio::post(sock_.get_executor(),
                 [self = shared_from_this(), chunk = std::move(chunk)] { self->queue(chunk); });
      return true;
    };
    try {
      res.producer(write);
    } catch (const std::exception&) {
      keep_alive_ = false;  // the answer is cut short: the client must not wait for more
    }
    if (res.on_done) res.on_done();
    asio::post(sock_.get_executor(), [self = shared_from_this(), end = head + "0\r\n\r\n"] {
      self->queue(end);
      self->end_after_writes_ = true;
      self->pump();
    });
  }

  std::string head_text(const Response& res, bool chunked) const {
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    for (const auto& [n, v] : res.headers) head += n + ": " + v + "\r\n";
    if (chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else if (res.status != 204)
      head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    head += keep_alive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return head;
  }

  // The server's own answer to a request it will not read further.
  void refuse(int status) {
    keep_alive_ = false;
    Response res;
    res.status = status;
    srv_->fill_error(req_, res);
    send(std::move(res));
  }

  void send(Response res) {
    if (closed_) return;
    std::string text = head_text(res, false);
    if (req_.method != "HEAD") text += res.body;
    queue(std::move(text));
    end_after_writes_ = true;
    pump();
  }

  void queue(std::string bytes) {
    if (closed_) return;
    out_.push_back(std::move(bytes));
    pump();
  }

  // Writes what is queued, one write at a time; after the answer's last piece, the next request.
  void pump() {
    if (closed_ || writing_) return;
    if (out_.empty()) {
      if (!end_after_writes_) return;
      end_after_writes_ = false;
      if (srv_->stopping) return close();
      if (!keep_alive_) return linger();
      return read_head();
    }
    writing_ = true;
    // Everything queued goes out in one write: an answer's head, pieces and end are one segment.
    auto batch = std::make_shared<std::vector<std::string>>();
    while (!out_.empty()) {
      batch->push_back(std::move(out_.front()));
      out_.pop_front();
    }
    std::vector<asio::const_buffer> buffers;
    for (const auto& b : *batch) buffers.push_back(asio::buffer(b));
    arm(srv_->limits.write_deadline);
    asio::async_write(sock_, buffers,
                      [self = shared_from_this(), batch](beast::error_code ec, size_t n) {
                        self->writing_ = false;
                        if (self->queued_bytes_ >= n) self->queued_bytes_ -= n;
                        if (ec) {
                          self->gone_ = true;
                          return self->close();
                        }
                        self->disarm();
                        self->pump();
                      });
  }

  Server::Impl* srv_;  // outlives every connection: its I/O context owns them
  tcp::socket sock_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request req_;
  bool keep_alive_ = true;
  bool closed_ = false;
  bool writing_ = false;
  bool end_after_writes_ = false;
  std::deque<std::string> out_;
  std::shared_ptr<std::array<char, 16384>> drain_;
  size_t drained_ = 0;
  std::atomic<bool> gone_{false};
  std::atomic<size_t> queued_bytes_{0};
  std::atomic<bool> waiting_client_{false};
  std::atomic<Clock::rep> request_since_{0};
};

void Server::Impl::accept() {
  asio::io_context& loop = *loops[next_loop++ % loops.size()];
  acceptor->async_accept(loop, [self = this](beast::error_code ec, tcp::socket sock) {
    if (self->stopping) return;
    if (!ec && !self->from_own_user(sock)) {
      beast::error_code ignored;
      sock.close(ignored);
      self->accept();
    } else if (!ec) {
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      self->make_room();
      auto conn = std::make_shared<Connection>(self, std::move(sock));
      {
        std::lock_guard lock(self->mu);
        self->conns[conn.get()] = conn;
      }
      conn->start_soon();
      self->accept();
    } else if (ec != asio::error::operation_aborted) {
      // Out of descriptors, most likely: try again shortly instead of
      // spinning on the same error.
      auto wait = std::make_shared<asio::steady_timer>(*self->loops.front(),
                                                       std::chrono::milliseconds(100));
      wait->async_wait([self, wait](beast::error_code) { self->accept(); });
    }
  });
}

// At the cap, the connection whose request has been arriving the longest goes.
void Server::Impl::make_room() {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(mu);
    if (conns.size() < limits.max_connections) return;
    for (auto& [raw, weak] : conns) {
      auto c = weak.lock();
      if (!c || !c->waiting_for_client()) continue;
      if (!victim || c->request_since() < victim->request_since()) victim = c;
    }
  }
  if (victim) victim->close_soon();
}

void Server::Impl::close_all() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mu);
    for (auto& [raw, weak] : conns)
      if (auto c = weak.lock()) all.push_back(c);
  }
  for (auto& c : all) c->close_soon();
}

Server::Server(Limits limits) : impl_(std::make_shared<Impl>(limits)) {}

Server::~Server() {
  stop();
  if (impl_->workers) impl_->workers->join();
}

void Server::Get(const std::string& pattern, Handler handler) {
  impl_->routes.push_back({"GET", std::regex(pattern), std::move(handler)});
}
void Server::Post(const std::string& pattern, Handler handler) {
  impl_->routes.push_back({"POST", std::regex(pattern), std::move(handler)});
}
void Server::Delete(const std::string& pattern, Handler handler) {
  impl_->routes.push_back({"DELETE", std::regex(pattern), std::move(handler)});
}
void Server::add_head_check(HeadCheck check) { impl_->head_checks.push_back(std::move(check)); }
void Server::set_error_body(ErrorBody fill) { impl_->error_body = std::move(fill); }
const Limits& Server::limits() const { return impl_->limits; }
void Server::set_max_body_bytes(size_t bytes) { impl_->limits.max_body_bytes = bytes; }

void Server::accept_only_from(const std::string& address) {
  impl_->proxy = asio::ip::make_address(address);
}

int Server::bind_loopback(int port, std::error_code* why) {
  beast::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  auto& a = *impl_->acceptor;
  a.open(at.protocol(), ec);
  // Socket errors are errno values: in the system category they compare with std::errc.
  if (ec) {
    if (why) *why = std::error_code(ec.value(), std::system_category());
    return -1;
  }
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(at, ec);
  if (!ec) a.listen(impl_->limits.backlog, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    if (why) *why = std::error_code(ec.value(), std::system_category());
    return -1;
  }
  return a.local_endpoint().port();
}

void Server::run() {
  if (impl_->stopping || !impl_->acceptor->is_open()) return;
  // Threads start here, not at construction: a program that blocks signals for a watcher thread
  // (stop_on_signals) may construct the server first, and every thread inherits that mask.
  impl_->workers = std::make_unique<asio::thread_pool>(impl_->limits.workers);
  // A loop with no connection yet must wait for one rather than return.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& loop : impl_->loops) busy.push_back(asio::make_work_guard(*loop));
  impl_->accept();
  std::vector<std::thread> others;
  for (size_t i = 1; i < impl_->loops.size(); ++i)
    others.emplace_back([impl = impl_, i] { impl->loops[i]->run(); });
  impl_->loops.front()->run();
  for (auto& t : others) t.join();
  // Callers tear down what the handlers use once this returns: let the running ones finish.
  impl_->workers->join();
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) return;
  asio::post(*impl_->loops.front(), [impl = impl_] {
    beast::error_code ec;
    impl->acceptor->close(ec);
    impl->close_all();
    // Each loop runs the closes queued above before it stops.
    for (auto& loop : impl->loops) asio::post(*loop, [l = loop.get()] { l->stop(); });
  });
}

}  // namespace nubo::http
