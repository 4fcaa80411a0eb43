// MCP sessions without any transport: what one session holds (the revision it speaks, the
// client's name and version, the application's values, the notifications waiting for it) and the
// table of live sessions with its rules: how many there may be, which one makes room for a
// newcomer, when an idle one is forgotten and who hears that a session ended.
//
// Threads: every member of both classes may be called from any thread at once. The table calls
// its end handlers outside its own lock, so a handler may use the table.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/jsonrpc.h"

namespace nubo::mcp {

// The revision this server speaks, and every revision it accepts from a client (newest first).
inline constexpr const char* kLatestRevision = "2025-11-25";
const std::vector<std::string>& supported_revisions();
// The revision to speak with a client that asked for `asked`: that one when supported, otherwise
// the latest.
std::string negotiate_revision(const std::string& asked);

// One MCP session. Handlers may keep their own per-session values in it (for instance which pet
// the session is subscribed to).
class Session {
 public:
  explicit Session(std::string id);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const std::string& id() const { return id_; }
  std::string protocol_version() const;
  // {"name", "version"} as the client gave them, cut to SessionLimits::max_client_info_chars.
  json client_info() const;

  // Application values kept with the session; a missing key reads as null.
  json get(const std::string& key) const;
  void set(const std::string& key, json value);
  void erase(const std::string& key);

  // Queues a notification for this session. An identical notification that is still waiting is
  // not queued twice (a burst of changes of one resource is one "updated"); past the queue's
  // limit the oldest is dropped.
  void notify(const std::string& method, json params = json::object());
  // The notifications queued so far, oldest first; the queue is empty afterwards.
  std::vector<json> take_notifications();

 private:
  friend class Sessions;
  using Clock = std::chrono::steady_clock;

  const std::string id_;
  mutable std::mutex mu_;
  std::string protocol_version_ = kLatestRevision;
  json client_info_ = json::object();
  std::map<std::string, json> values_;
  std::deque<json> queue_;
  size_t max_queue_ = 256;
  Clock::time_point last_used_{};
  int active_requests_ = 0;
};

struct SessionLimits {
  // At the cap, the longest-idle session that holds no values of the application (so never one
  // that signed in or subscribed) and is not answering a request makes room; when every session
  // holds some, no new session can be made until one ends.
  size_t max_sessions = 4096;
  std::chrono::seconds idle_timeout{30 * 60};  // idle sessions are forgotten after this
  size_t max_client_info_chars = 256;          // kept of a client's name and of its version
  size_t max_queued_notifications = 256;       // per session; the oldest are dropped
};

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` is the clock idle times are measured with (tests pass their own).
  explicit Sessions(SessionLimits limits = {},
                    std::function<Clock::time_point()> now = &Clock::now);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // A new session with a fresh random id, speaking `revision`. Of `client_info` (an initialize
  // request's clientInfo, as sent) only the name and version are kept, capped: a client could
  // send megabytes there, once per session. nullptr when the table is full and no session may
  // make room.
  std::shared_ptr<Session> create(const std::string& revision, const json& client_info);
  // The live session `id`, or nullptr.
  std::shared_ptr<Session> find(const std::string& id) const;
  // Ends the session `id` (its client is done with it); false when there is none.
  bool end(const std::string& id);
  // Ends every session.
  void end_all();
  // Forgets the sessions idle for longer than the limit and not answering a request. Cheap to
  // call on every request: it looks at the table at most once a minute (or once per idle limit,
  // when that is shorter).
  void forget_idle();

  // A request of `session` is being answered: until request_done(), the session is neither
  // forgotten nor evicted; its idle time starts again from request_done(). used() restarts it
  // without a request (a message that needs no answer).
  void request_started(Session& session);
  void request_done(Session& session);
  void used(Session& session);

  // Calls `fn` for every live session, under no lock `fn` could deadlock on.
  void for_each(const std::function<void(Session&)>& fn) const;
  // Called once for every session that ends: by end(), end_all(), expiry or eviction.
  void on_end(std::function<void(Session&)> fn);
  // Called once for every session create() made, after it counts among the live ones.
  void on_start(std::function<void(Session&)> fn);
  size_t size() const;

 private:
  void ended(const std::vector<std::shared_ptr<Session>>& gone);

  const SessionLimits limits_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;  // guards the members below; taken before any session's own lock
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  Clock::time_point last_sweep_;
  std::vector<std::function<void(Session&)>> end_handlers_;
  std::vector<std::function<void(Session&)>> start_handlers_;
};

}  // namespace nubo::mcp
