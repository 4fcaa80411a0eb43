/*
 * Keeps the table of live MCP sessions and the state of each one. The table has one mutex and each
 * session its own; where both are held, the table's is taken first. A session enters through
 * create(), is held by request_started() and request_done() while it is answered, and leaves by
 * end(), end_all(), expiry or eviction. Each way out collects the removed sessions under the lock
 * and passes them to ended() after releasing it.
 */
#include "mcp/session.h"

#include <algorithm>

#include "common/process.h"

namespace nubo::mcp {

namespace {

// A text of at most `max` bytes, cut on a UTF-8 character boundary; "" for anything but a text.
std::string capped(const json& v, size_t max) {
  if (!v.is_string()) return "";
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() <= max) return s;
  // s[cut] is the first byte dropped; while it is a UTF-8 continuation byte, the cut would split a
  // character. With max 8 and three-byte characters, the cut moves from 8 to 7 to 6 and two whole
  // characters stay.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace

const std::vector<std::string>& supported_revisions() {
  // Built once, on the first call, even if threads race for it; the returned reference stays valid
  // for later use.
  static const std::vector<std::string> revisions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                     "2024-11-05", "2024-10-07"};
  return revisions;
}

std::string negotiate_revision(const std::string& asked) {
  const auto& all = supported_revisions();
  return std::find(all.begin(), all.end(), asked) != all.end() ? asked : kLatestRevision;
}

// ---------------------------------------------------------------------------------------------
// Session

Session::Session(std::string id) : id_(std::move(id)) {}
Session::~Session() = default;

std::string Session::protocol_version() const {
  std::lock_guard lock(mu_);
  return protocol_version_;
}

// Returned by value, since a reference would be read after the lock is gone.
json Session::client_info() const {
  std::lock_guard lock(mu_);
  return client_info_;
}

json Session::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? json() : it->second;
}

// Even a null stored here is an entry, so the session cannot be evicted until erase() removes it.
// Through get(), a stored null and a missing key look the same.
void Session::set(const std::string& key, json value) {
  std::lock_guard lock(mu_);
  values_[key] = std::move(value);
}

void Session::erase(const std::string& key) {
  std::lock_guard lock(mu_);
  values_.erase(key);
}

void Session::notify(const std::string& method, json params) {
  json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  std::lock_guard lock(mu_);
  // The whole message is compared, so the same method with other params is queued as news of its
  // own.
  if (std::find(queue_.begin(), queue_.end(), message) != queue_.end()) return;
  // Added first, trimmed after: with a limit of 3, a queue of a, b, c that gets d becomes b, c, d.
  queue_.push_back(std::move(message));
  while (queue_.size() > max_queue_) queue_.pop_front();
}

std::vector<json> Session::take_notifications() {
  std::lock_guard lock(mu_);
  std::vector<json> out(std::make_move_iterator(queue_.begin()),
                        std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Sessions

Sessions::Sessions(SessionLimits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)), last_sweep_(now_()) {}

std::shared_ptr<Session> Sessions::create(const std::string& revision, const json& client_info) {
  auto session = std::make_shared<Session>(common::random_hex(32));
  // No session lock is needed yet: until the table holds the session, no other thread can reach
  // it.
  session->protocol_version_ = revision;
  // Anything but an object leaves the info an empty object; a missing name or version becomes ""
  // through capped().
  if (client_info.is_object()) {
    session->client_info_["name"] =
        capped(client_info.value("name", json()), limits_.max_client_info_chars);
    session->client_info_["version"] =
        capped(client_info.value("version", json()), limits_.max_client_info_chars);
  }
  session->max_queue_ = limits_.max_queued_notifications;
  session->last_used_ = now_();
  std::vector<std::shared_ptr<Session>> gone;
  std::vector<std::function<void(Session&)>> starts;
  {
    std::lock_guard lock(mu_);
    if (sessions_.size() >= limits_.max_sessions) {
      // Make room by forgetting the session that has been idle longest, of those that may go:
      // one that signed in or subscribed is never pushed out by newcomers.
      auto oldest = sessions_.end();
      Clock::time_point oldest_use{};
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        Session& s = *it->second;
        std::lock_guard slock(s.mu_);
        // Sessions with a request under way or any stored value are passed over, however long they
        // have been idle.
        if (s.active_requests_ != 0 || !s.values_.empty()) continue;
        if (oldest == sessions_.end() || s.last_used_ < oldest_use) {
          oldest = it;
          oldest_use = s.last_used_;
        }
      }
      // Leaves before anything is inserted, so a refused newcomer changes nothing in the table.
      if (oldest == sessions_.end()) return nullptr;
      gone.push_back(oldest->second);
      sessions_.erase(oldest);
    }
    sessions_[session->id()] = session;
    starts = start_handlers_;
  }
  // The evicted session's end handlers run before the newcomer's start handlers, both without the
  // table's lock.
  ended(gone);
  for (const auto& h : starts) h(*session);
  return session;
}

std::shared_ptr<Session> Sessions::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Lookup and removal share one lock, so of two racing calls for the same id only one returns true
// and reports the end.
bool Sessions::end(const std::string& id) {
  std::shared_ptr<Session> gone;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    gone = std::move(it->second);
    sessions_.erase(it);
  }
  ended({gone});
  return true;
}

void Sessions::end_all() {
  std::vector<std::shared_ptr<Session>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) gone.push_back(std::move(s));
    sessions_.clear();
  }
  ended(gone);
}

void Sessions::forget_idle() {
  std::vector<std::shared_ptr<Session>> gone;
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    // The idle limit caps the pause between sweeps: a limit of 30 minutes gives 60 s, one of 20 s
    // gives 20 s.
    const auto every = std::min<Clock::duration>(std::chrono::seconds(60), limits_.idle_timeout);
    if (now - last_sweep_ < every) return;
    // Moves only when a sweep really runs; if skipped calls moved it too, steady traffic would put
    // the sweep off forever.
    last_sweep_ = now;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Session& s = *it->second;
      std::unique_lock slock(s.mu_);
      // Strictly longer than the limit: a session idle for exactly the limit stays.
      if (s.active_requests_ == 0 && now - s.last_used_ > limits_.idle_timeout) {
        slock.unlock();
        gone.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  ended(gone);
}

// A count and not a flag, because one session may have several requests under way. Each call needs
// its own request_done(), or the session can never expire or be evicted.
void Sessions::request_started(Session& session) {
  std::lock_guard lock(session.mu_);
  ++session.active_requests_;
}

void Sessions::request_done(Session& session) {
  const auto now = now_();
  std::lock_guard lock(session.mu_);
  --session.active_requests_;
  session.last_used_ = now;
}

void Sessions::used(Session& session) {
  const auto now = now_();
  std::lock_guard lock(session.mu_);
  session.last_used_ = now;
}

void Sessions::for_each(const std::function<void(Session&)>& fn) const {
  // The copied pointers keep the sessions alive during the calls, so `fn` may also see one that
  // ended in the meantime.
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) all.push_back(s);
  }
  for (const auto& s : all) fn(*s);
}

// The list is read when a session ends, so a handler added now also hears of sessions that are
// already live.
void Sessions::on_end(std::function<void(Session&)> fn) {
  std::lock_guard lock(mu_);
  end_handlers_.push_back(std::move(fn));
}

void Sessions::on_start(std::function<void(Session&)> fn) {
  std::lock_guard lock(mu_);
  start_handlers_.push_back(std::move(fn));
}

size_t Sessions::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// Must be called without mu_, which it locks itself to copy the handlers. Each session goes
// through the handlers in the order they were added.
void Sessions::ended(const std::vector<std::shared_ptr<Session>>& gone) {
  if (gone.empty()) return;
  std::vector<std::function<void(Session&)>> handlers;
  {
    std::lock_guard lock(mu_);
    handlers = end_handlers_;
  }
  for (const auto& s : gone)
    for (const auto& h : handlers) h(*s);
}

}  // namespace nubo::mcp
