/*
 * Runs HTTP requests for callers on one worker thread that drives a libcurl multi handle. A
 * request is checked on the calling thread against the allowed destinations, then queued; the
 * worker picks it up, lets libcurl fill the response through callbacks, and hands the outcome to
 * the request's done callback. Queues, keys in use and the stop flag are shared under one mutex,
 * while the running transfers belong to the worker alone. After changing shared state a caller
 * wakes the worker, which may be asleep in its poll.
 */
#include "host/http_proxy.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <curl/curl.h>
#include <unistd.h>

#include "net/socket_owner.h"

namespace nubo {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, UrlDeleter>;

std::string lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// One part of a parsed URL, or nothing when the URL has none.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  // libcurl allocates the text, so it is copied into a string first and then given back with
  // curl_free.
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::optional<long> port_of(CURLU* u) {
  // The flag fills in the scheme's default when the URL names no port, so an https URL without one
  // gives "443".
  auto text = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // Five digits at most keeps the sum below within 99999, far from overflowing a long.
  if (!text || text->empty() || text->size() > 5) return std::nullopt;
  long port = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  return port;
}

// Parses an absolute URL the way the transfer will see it. The same parsed handle is given to
// libcurl, so what was checked is exactly what is requested.
CurlUrl parse_url(std::string_view text, std::string& error) {
  CurlUrl u(curl_url());
  if (!u) {
    error = "out of memory";
    return nullptr;
  }
  std::string owned(text);  // curl wants a terminated string
  // c_str() would end at the NUL, so libcurl would see a shorter URL than the one the caller
  // passed.
  if (owned.find('\0') != std::string::npos) {
    error = "the URL contains a NUL byte";
    return nullptr;
  }
  // With flags 0 libcurl guesses no scheme, so a bare host name fails here, as does a relative
  // path.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0);
  if (rc != CURLUE_OK) {
    error = std::string("not a valid absolute URL (") + curl_url_strerror(rc) + ")";
    return nullptr;
  }
  return u;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Used for method and header names. "X-A" passes; "X A", "X:" and the empty string do not.
bool is_token(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return is_token_char(c); });
}

// A line break would end the header and let the rest of the value count as a further header line;
// a NUL would cut the text short when it goes to libcurl as a C string. An empty value passes.
bool is_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return lower(h.first) == lower(std::string(name)); });
}

// Strips blanks and line ends on both sides, so " 1\r\n" gives "1"; text made of nothing else
// gives an empty string.
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

void global_init() {
  // libcurl's global set-up is for the whole process, so several proxies share one run of it, and
  // concurrent constructors wait until it is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// --- scope -----------------------------------------------------------------------------------

ProxyScope::ProxyScope(std::string_view service_origin) {
  std::string error;
  CurlUrl u = parse_url(service_origin, error);
  if (!u) return;  // an unusable origin leaves only the local destination
  // A scheme other than https leaves service_host_ empty, which refusal() reads as having no
  // service at all.
  if (url_part(u.get(), CURLUPART_SCHEME).value_or("") != "https") return;
  service_host_ = lower(url_part(u.get(), CURLUPART_HOST).value_or(""));
  service_port_ = port_of(u.get()).value_or(443);
}

// Returns nothing when the URL may be fetched, otherwise the full error text. The comparison uses
// the parts libcurl itself parsed, not the raw string.
std::optional<std::string> ProxyScope::refusal(std::string_view url) const {
  std::string error;
  CurlUrl u = parse_url(url, error);
  const std::string shown = "refused " + std::string(url) + ": ";
  if (!u) return shown + error;
  // libcurl would turn user information into login data for the request, so such URLs are turned
  // away before the destination is even looked at.
  if (url_part(u.get(), CURLUPART_USER) || url_part(u.get(), CURLUPART_PASSWORD))
    return shown + "URLs with user information are not allowed";
  const std::string scheme = url_part(u.get(), CURLUPART_SCHEME).value_or("");
  const std::string host = lower(url_part(u.get(), CURLUPART_HOST).value_or(""));
  const std::optional<long> port = port_of(u.get());
  // Plain http is open to the literal address on whatever port; the name localhost does not match
  // here.
  if (scheme == "http" && host == "127.0.0.1" && port) return std::nullopt;
  // The empty check keeps an unusable origin from matching a URL without a host. Port and host
  // must both agree: with a service on 443, the same host on 8443 is refused.
  if (scheme == "https" && !service_host_.empty() && host == service_host_ && port == service_port_)
    return std::nullopt;
  return shown + "only the pet service over https and 127.0.0.1 over http may be reached";
}

// --- transfers -------------------------------------------------------------------------------

struct HttpProxy::Transfer {
  std::string key;
  HttpRequest request;
  HttpDone done;
  CurlUrl url;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::size_t max_body = 0;
  bool too_large = false;
  HttpResponse response;
  // Starts zeroed, so an empty first character means libcurl left no text and the general one for
  // the code is used.
  char error_buffer[CURL_ERROR_SIZE] = {};
  // The connection reached a loopback listener of another account; set before any byte is sent.
  std::optional<std::string> foreign_listener;

  ~Transfer() {
    // The easy handle goes first, because it still points at the header list, the URL handle, the
    // body and the error buffer, which are released after it.
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    // Exactly max_body bytes are accepted. With a limit of 10 and 8 stored, a chunk of 2 fits and
    // a chunk of 3 does not, and none of that chunk is kept.
    if (t->response.body.size() + n > t->max_body) {
      t->too_large = true;
      return 0;  // ends the transfer with a write error
    }
    t->response.body.append(data, n);
    return n;
  }

  // libcurl calls this with one complete header line at a time, the status line and the closing
  // blank line included. Returning n accepts the line.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line: interim (1xx) answers do not leak their headers into the final one.
      t->response.headers.clear();
      // "HTTP/1.1 200 OK" has its blanks at 8 and 12, so the text from 13 on is "OK". "HTTP/2 200"
      // has no second blank and gives an empty text.
      std::string status_line = trim(line);
      auto first = status_line.find(' ');
      auto second = first == std::string::npos ? first : status_line.find(' ', first + 1);
      t->response.status_text = second == std::string::npos ? "" : status_line.substr(second + 1);
      return n;
    }
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // A line that starts with a blank continues the previous header: it is joined to that value
      // with one space, or dropped when there is none yet.
      if (!t->response.headers.empty()) t->response.headers.back().second += " " + trim(line);
      return n;
    }
    // Splits at the first colon, so a value may hold more of them. Repeated names stay separate
    // pairs in the order received, and the closing blank line has no colon and adds nothing.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                       trim(line.substr(colon + 1)));
    return n;
  }

  // Called once the connection stands and before the request goes out. Loopback is shared by every
  // account of the machine: a listener of another one (a program squatting on the service's or
  // the companion's port) gets not one byte, and the request fails as if nothing listened there.
  static int on_connected(void* self, char* peer_ip, char* local_ip, int peer_port,
                          int local_port) {
    if (!net::is_loopback(peer_ip)) return CURL_PREREQFUNC_OK;
    // Both ends of the connection are passed, so the lookup concerns this very connection and not
    // just the port.
    const auto owner = net::server_owner(local_ip, local_port, peer_ip, peer_port);
    // An owner that cannot be found out counts as foreign: the request goes on only when the owner
    // is known and is this process's own user.
    if (owner && *owner == ::geteuid()) return CURL_PREREQFUNC_OK;
    // Word for word what libcurl says when nothing listens: the page cannot tell the two apart.
    auto* t = static_cast<Transfer*>(self);
    curl_off_t connect_us = 0;
    curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connect_us);
    // The time is in microseconds and the division drops the rest, so 2500 reads as 2 ms.
    t->foreign_listener = "Failed to connect to " + std::string(peer_ip) + " port " +
                          std::to_string(peer_port) + " after " +
                          std::to_string(connect_us / 1000) + " ms: Couldn't connect to server";
    return CURL_PREREQFUNC_ABORT;
  }

  // Sets up the easy handle. Returns an error text when the request cannot be made.
  std::optional<std::string> prepare(const HttpProxy::Options& options) {
    // Runs on the worker before the handle joins the multi handle. Failing to get a handle is the
    // one error reported; easy is then null, which run() and the destructor both allow for.
    easy = curl_easy_init();
    if (!easy) return "out of memory";
    const std::string& m = request.method;
    // Lets run() get from a finished easy handle back to its Transfer.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_CURLU, url.get());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect would lead to a URL that refusal() has not checked, so a 3xx answer is returned
    // to the caller as it is.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string makes libcurl ignore proxy settings from the environment, which would send
    // the request through some other host.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for timeouts, which would not suit a worker thread among
    // others.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, options.total_timeout_ms);
    // Refuses a body whose announced length is too big; on_body covers those that arrive without a
    // length.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);

    if (m == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (request.body || m == "POST" || m == "PUT" || m == "PATCH") {
        if (!request.body) request.body.emplace();  // an empty body still sends Content-Length: 0
        // The size is given explicitly because the body may contain NUL bytes and libcurl would
        // otherwise measure it as a C string.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        // libcurl keeps this pointer and does not copy, so request.body must not change until the
        // easy handle is gone. The option also switches the request to POST.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
      }
      // Replaces just the method word, so a PUT is sent like a POST with its body. A DELETE
      // without a body skips the part above and goes out with none.
      if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    for (const auto& [name, value] : request.headers)
      header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    // libcurl's own defaults that a browser's fetch would not add.
    if (!has_header(request.headers, "expect"))
      header_list = curl_slist_append(header_list, "Expect:");
    if (!has_header(request.headers, "content-type"))
      header_list = curl_slist_append(header_list, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    return std::nullopt;
  }
};

HttpProxy::HttpProxy(std::string_view service_origin, Options options)
    : scope_(service_origin), options_(options) {
  global_init();
  // The multi handle must exist before the thread starts, since run() reads it at once.
  multi_ = curl_multi_init();
  thread_ = std::thread([this] { run(); });
}

// Ends the worker before the multi handle it uses is freed. Requests still open are answered with
// a shutdown error by run(). It must not run inside a done callback on the worker, as the thread
// would then join itself.
HttpProxy::~HttpProxy() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  thread_.join();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

// A request that fails a check is answered through done on the calling thread, before fetch
// returns; one that is queued is answered on the worker. Either way done is called once.
void HttpProxy::fetch(std::string key, HttpRequest request, HttpDone done) {
  if (!is_token(request.method))
    return done(HttpOutcome::failure("invalid HTTP method \"" + request.method + "\""));
  if ((request.method == "GET" || request.method == "HEAD") && request.body)
    return done(HttpOutcome::failure(request.method + " requests cannot have a body"));
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return done(HttpOutcome::failure("invalid header name \"" + name + "\""));
    if (!is_header_value(value))
      return done(HttpOutcome::failure("invalid value for header \"" + name + "\""));
    // The destination and the asking origin follow from the URL and from the program itself; a
    // page that names them could pass a service's origin checks as someone else.
    if (lower(name) == "host" || lower(name) == "origin")
      return done(HttpOutcome::failure("the header \"" + name + "\" is set by the proxy itself"));
  }
  if (auto why = scope_.refusal(request.url)) return done(HttpOutcome::failure(*why));

  auto t = std::make_unique<Transfer>();
  std::string error;
  // Parses the text that refusal() has just accepted; this handle is the one prepare() gives to
  // libcurl.
  t->url = parse_url(request.url, error);
  t->key = key;
  t->request = std::move(request);
  t->done = std::move(done);
  t->max_body = options_.max_body_bytes;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      // The lock is released before done runs, because the callback may call fetch or cancel,
      // which take the same mutex.
      lock.unlock();
      return t->done(HttpOutcome::failure("the HTTP proxy is shutting down"));
    }
    // The key is reserved here and stays so until finish(), so two open requests cannot share one
    // and the worker's map has no collisions.
    if (!keys_in_use_.insert(key).second) {
      lock.unlock();
      return t->done(HttpOutcome::failure("request id " + key + " is already in use"));
    }
    incoming_.push_back(std::move(t));
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void HttpProxy::cancel(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    // A key that is unknown or already answered makes the cancel a silent no-op.
    if (!keys_in_use_.count(key)) return;
    cancels_.push_back(key);
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void HttpProxy::cancel_prefix(const std::string& prefix) {
  {
    std::lock_guard lock(mutex_);
    bool any = false;
    // The set is sorted, so keys with a common prefix stand together and the walk ends at the
    // first that differs. With a1, p1, p2, q1 and the prefix p, it starts at p1 and stops at q1.
    // An empty prefix matches every key in use.
    for (auto it = keys_in_use_.lower_bound(prefix);
         it != keys_in_use_.end() && it->starts_with(prefix); ++it) {
      cancels_.push_back(*it);
      any = true;
    }
    if (!any) return;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// Frees the key first, so that done can start a new request under the same one, and calls done
// without the lock, so that it can enter the proxy again.
void HttpProxy::finish(Transfer* t, HttpOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    keys_in_use_.erase(t->key);
  }
  HttpDone done = std::move(t->done);
  done(std::move(outcome));
}

void HttpProxy::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  std::map<std::string, std::unique_ptr<Transfer>> running;

  auto drop = [&](std::map<std::string, std::unique_ptr<Transfer>>::iterator it,
                  HttpOutcome outcome) {
    // Takes ownership before erasing, so the Transfer outlives finish(). The easy handle must
    // leave the multi handle before the destructor cleans it up.
    std::unique_ptr<Transfer> t = std::move(it->second);
    running.erase(it);
    if (t->easy) curl_multi_remove_handle(multi, t->easy);
    finish(t.get(), std::move(outcome));
  };

  for (;;) {
    std::vector<std::unique_ptr<Transfer>> fresh;
    std::vector<std::string> cancels;
    bool stopping;
    {
      std::lock_guard lock(mutex_);
      // Swapping empties the queues in a moment, so callers are not held up while the worker deals
      // with what was in them.
      fresh.swap(incoming_);
      cancels.swap(cancels_);
      stopping = stopping_;
    }
    // New requests are taken in before cancels: a fetch and its cancel may arrive in the same
    // round, and the cancel would otherwise find nothing and be lost.
    for (auto& t : fresh) {
      std::string key = t->key;
      Transfer* raw = t.get();
      auto it = running.emplace(key, std::move(t)).first;
      if (auto error = raw->prepare(options_)) {
        drop(it, HttpOutcome::failure(*error));
        continue;
      }
      curl_multi_add_handle(multi, raw->easy);
    }
    for (const auto& key : cancels) {
      auto it = running.find(key);
      // The transfer may have finished since the cancel was queued; then there is nothing to drop.
      if (it != running.end()) drop(it, HttpOutcome::failure("request cancelled"));
    }
    if (stopping) {
      // Requests queued before the stop are already in the map, and fetch takes no more after it,
      // so each one gets its answer here.
      while (!running.empty())
        drop(running.begin(), HttpOutcome::failure("the HTTP proxy is shutting down"));
      return;
    }

    int still_running = 0;
    // Moves the transfers on as far as they go without blocking; the body, header and connection
    // callbacks run inside this call.
    curl_multi_perform(multi, &still_running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      // Copied now, because msg is no longer valid once drop() removes the handle.
      const CURLcode rc = msg->data.result;
      HttpOutcome outcome;
      if (rc == CURLE_OK) {
        // Success means an answer arrived, whatever its status: a 404 is an ok outcome with status
        // 404.
        outcome.ok = true;
        outcome.response = std::move(t->response);
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &outcome.response.status);
        char* effective = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
        // The text belongs to the easy handle, so it is copied before drop() destroys that handle.
        outcome.response.url = effective ? effective : t->request.url;
      } else if (t->foreign_listener) {
        // Checked before the general case, as libcurl's own code would merely say that a callback
        // ended the transfer.
        outcome = HttpOutcome::failure("request to " + t->request.url +
                                       " failed: " + *t->foreign_listener);
      } else if (t->too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        // on_body's refusal reaches libcurl as a write error, so the flag is what tells it apart
        // from other failures.
        outcome = HttpOutcome::failure("the response body is larger than " +
                                       std::to_string(t->max_body) + " bytes");
      } else {
        std::string detail = t->error_buffer[0] ? t->error_buffer : curl_easy_strerror(rc);
        outcome = HttpOutcome::failure("request to " + t->request.url + " failed: " + detail);
      }
      drop(running.find(t->key), std::move(outcome));
    }
    // Sleeps until a socket is ready, a wakeup comes or a second has passed; libcurl shortens the
    // wait when one of its own timeouts is due sooner.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace nubo
