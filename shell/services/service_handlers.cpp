/*
 * Turns service calls into work on the HTTP proxy, the stores, the secrets and the URL opener.
 * PlatformServices::handle picks a handler by service name, and the handler reads its arguments
 * through Args, which turns the first problem into a rejection. Fetches go to the proxy with a
 * callback; store, secret and opener jobs each go to their own Worker thread, so the jobs of one
 * service run in the order they were posted. A false return means the service or operation is
 * unknown and the reply was not used; true means the call was taken.
 */
#include "services/service_handlers.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace nubo {

using json = nlohmann::json;

// --- base64 ----------------------------------------------------------------------------------

namespace {
// A character's position is its six-bit value, so sextet must stay the exact inverse of this
// order.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' gives -1 like other foreign characters, which is how base64_decode refuses padding in the
// wrong place.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    // Without the cast to uint8_t, a byte of 0x80 or more could be sign-extended and spoil the
    // bits above it.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (n > 2) v |= static_cast<uint8_t>(bytes[i + 2]);
    // One byte "M" (0x4D) makes v = 0x4D0000, whose top two sextets are 19 and 16, so the result
    // is "TQ==".
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Unpadded text is refused here, while empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only in the last group, and a third '=' only when the fourth is there too.
    // "TQ=A" therefore gets pad 0 and fails in sextet.
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    int s[4];
    for (int k = 0; k < 4; ++k) {
      s[k] = k >= 4 - pad ? 0 : sextet(text[i + k]);
      if (s[k] < 0) return std::nullopt;
    }
    // "TR==" gives sextets 19 and 17, so v = 0x4D1000; its low 16 bits are not zero and it is
    // refused, while "TQ==" gives 0x4D0000 and passes.
    const uint32_t v = (s[0] << 18) | (s[1] << 12) | (s[2] << 6) | s[3];
    // Bits below the last byte must be zero, or two texts would decode to the same bytes.
    if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff))) return std::nullopt;
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

namespace {

// --- argument decoding -----------------------------------------------------------------------

// Reads a service call's arguments; the first problem is kept as the call's rejection text.
class Args {
 public:
  // Null arguments pass here and fail at the first key that is asked for. Args keeps a reference
  // to the JSON, which must outlive it.
  Args(std::string_view service, std::string_view op, const json& args)
      : op_(std::string(service) + "." + std::string(op)), args_(args) {
    if (!args_.is_object() && !args_.is_null())
      error_ = "invalid args for `" + op_ + "`: expected an object";
  }

  // After the first error this returns null at once, so a handler can read several keys in a row
  // and check once at the end. The pointer leads into the caller's JSON and must not be kept past
  // the call.
  const json* any(const char* key) {
    if (error_) return nullptr;
    if (!args_.is_object() || !args_.contains(key))
      return fail(key, "missing required key " + std::string(key));
    return &args_[key];
  }
  const std::string* str(const char* key) {
    const json* v = any(key);
    if (v && !v->is_string()) return fail(key, "expected a string, got " + shown(*v));
    return v ? v->get_ptr<const std::string*>() : nullptr;
  }
  std::optional<std::int64_t> integer(const char* key) {
    const json* v = any(key);
    if (!v) return std::nullopt;
    // A float such as 1.0 is refused too, even though its value is whole.
    if (!v->is_number_integer()) {
      fail(key, "expected an integer, got " + shown(*v));
      return std::nullopt;
    }
    return v->get<std::int64_t>();
  }
  // Returning nullptr_t lets any() and str() return the failure directly, whatever their pointer
  // type.
  std::nullptr_t fail(std::string_view key, const std::string& why) {
    if (!error_) error_ = "invalid args `" + std::string(key) + "` for `" + op_ + "`: " + why;
    return nullptr;
  }
  bool ok() const { return !error_; }
  // Rejects the call when decoding failed; true when it did.
  bool rejected(Reply& reply) const {
    // On true the reply has been used, so the handler must return without answering again.
    if (!error_) return false;
    reply(CallResult::reject(*error_));
    return true;
  }

 private:
  static std::string shown(const json& v) {
    std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
    return text.size() > 60 ? text.substr(0, 57) + "..." : text;
  }
  std::string op_;
  const json& args_;
  std::optional<std::string> error_;
};

// Text from the network may hold bytes that are not UTF-8; the page gets valid text.
std::string utf8(const std::string& text) {
  // The dump replaces bytes that are not UTF-8 instead of throwing, and the parse turns the quoted
  // text back into a plain string.
  return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace))
      .get<std::string>();
}

// Headers are an array of pairs rather than an object, so repeated names and their order survive.
json response_json(const HttpResponse& r) {
  json headers = json::array();
  for (const auto& [name, value] : r.headers) headers.push_back({utf8(name), utf8(value)});
  return {{"status", r.status},
          {"statusText", utf8(r.status_text)},
          {"url", utf8(r.url)},
          {"headers", std::move(headers)},
          {"body", base64_encode(r.body)}};
}

// Runs `work` and answers with its result, or rejects with the text of what it threw.
template <typename F>
void answer_with(Reply& reply, F&& work) {
  // The reply is called outside the try block, so an exception from the reply itself cannot lead
  // to a second answer.
  CallResult result;
  try {
    result = CallResult::answer(work());
  } catch (const std::exception& e) {
    result = CallResult::reject(e.what());
  }
  reply(std::move(result));
}

}  // namespace

// --- workers ---------------------------------------------------------------------------------

// One thread running jobs in the order they were posted. On destruction it runs what is still
// queued, but waits no longer than its grace time: a job that is stuck then is left to finish (or
// not) on its own while the program ends.
class PlatformServices::Worker {
 public:
  explicit Worker(std::chrono::milliseconds grace)
      : grace_(grace), state_(std::make_shared<State>()) {
    // The thread holds its own shared_ptr to the state and never touches the Worker, so it can go
    // on after being detached.
    thread_ = std::thread([s = state_] { run(*s); });
  }
  ~Worker() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    // Waiting releases the mutex, which lets the thread take the remaining jobs and set finished.
    const bool finished = state_->wake.wait_for(lock, grace_, [&] { return state_->finished; });
    lock.unlock();
    if (finished)
      thread_.join();
    else
      thread_.detach();
  }
  void post(std::function<void()> job) {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    // The destructor and the thread wait on the same condition variable, hence notify_all
    // throughout.
    state_->wake.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    bool finished = false;
  };

  static void run(State& s) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(s.mutex);
        s.wake.wait(lock, [&] { return s.stopping || !s.jobs.empty(); });
        // The queue is checked after waking, not the stopping flag, so jobs still queued at
        // shutdown run before the thread ends.
        if (s.jobs.empty()) {  // stopping, and every posted job has run
          s.finished = true;
          s.wake.notify_all();
          return;
        }
        job = std::move(s.jobs.front());
        s.jobs.pop_front();
      }
      // The job runs without the mutex, so post() does not wait behind a slow one. An exception
      // leaving a job would end the program; the handlers wrap their work in answer_with for that
      // reason.
      job();
    }
  }

  std::chrono::milliseconds grace_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// --- the services ----------------------------------------------------------------------------

PlatformServices::PlatformServices(std::filesystem::path data_dir, std::string_view service_origin,
                                   Options options)
    : stores_(std::make_shared<KvStores>(data_dir)),
      secrets_(std::make_shared<SecretStore>(
          options.make_keyring ? options.make_keyring() : make_secret_service_keyring(NUBO_APP_ID),
          data_dir / ".secrets.json")),
      opener_(options.opener_program),
      http_(std::make_unique<HttpProxy>(service_origin, options.http)),
      // Saves get time to reach the disk; a keyring or an opener that hangs does not hold up the
      // end.
      store_worker_(std::make_unique<Worker>(std::chrono::seconds(10))),
      secret_worker_(std::make_unique<Worker>(options.stuck_job_grace)),
      opener_worker_(std::make_unique<Worker>(options.stuck_job_grace)) {}

// Worker is defined only in this file, and destroying one needs its full type. The workers' grace
// times are waited out one after another, so they can add up.
PlatformServices::~PlatformServices() = default;

bool PlatformServices::handle(std::string_view caller, std::string_view service,
                              std::string_view op, const json& args, Reply reply) {
  if (service == "http") return handle_http(caller, op, args, reply);
  if (service == "store") return handle_store(op, args, reply);
  if (service == "secret") return handle_secret(op, args, reply);
  if (service == "opener") return handle_opener(op, args, reply);
  return false;
}

bool PlatformServices::handle_http(std::string_view caller, std::string_view op, const json& args,
                                   Reply& reply) {
  if (op != "fetch" && op != "cancel") return false;
  Args a("http", op, args);
  const std::optional<std::int64_t> id = a.integer("id");
  if (a.rejected(reply)) return true;
  // The caller is part of the key, so callers "a" and "b" can both use id 7: the keys are "a#7"
  // and "b#7", and neither can cancel the other's request.
  std::string key = std::string(caller) + "#" + std::to_string(*id);
  // Cancelling needs only the id. The answer is null and does not tell whether a request was
  // found.
  if (op == "cancel") {
    http_->cancel(key);
    reply(CallResult::answer(nullptr));
    return true;
  }

  HttpRequest request;
  // These pointers may be null after a failure, so each use below is guarded by a.ok() or comes
  // after the rejected() check.
  const std::string* method = a.str("method");
  const std::string* url = a.str("url");
  const json* headers = a.any("headers");
  const json* body = a.any("body");
  if (a.ok() && !headers->is_array()) a.fail("headers", "expected an array of [name, value] pairs");
  if (a.ok()) {
    for (const json& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        a.fail("headers", "expected an array of [name, value] pairs of strings");
        break;
      }
      request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  if (a.ok() && !body->is_null()) {
    // An empty string decodes to a body that is present but empty, while null leaves request.body
    // untouched.
    if (!body->is_string()) {
      a.fail("body", "expected a base64 string or null");
    } else if (!(request.body = base64_decode(body->get<std::string>()))) {
      a.fail("body", "not valid base64");
    }
  }
  if (a.rejected(reply)) return true;
  request.method = *method;
  request.url = *url;
  // The lambda copies the reply, because the one here is a reference that the outcome may outlast.
  http_->fetch(std::move(key), std::move(request), [reply](HttpOutcome outcome) {
    reply(outcome.ok ? CallResult::answer(response_json(outcome.response))
                     : CallResult::reject(outcome.error));
  });
  return true;
}

bool PlatformServices::handle_store(std::string_view op, const json& args, Reply& reply) {
  static const std::set<std::string_view> kOps = {"load",   "get",  "set", "has",
                                                  "delete", "keys", "save"};
  if (!kOps.count(op)) return false;
  Args a("store", op, args);
  const std::string* name = a.str("name");
  // A bad store name is rejected right here, before anything is queued.
  if (a.ok())
    if (auto problem = store_name_problem(*name)) a.fail("name", *problem);
  const bool keyed = op == "get" || op == "set" || op == "has" || op == "delete";
  const std::string* key = keyed ? a.str("key") : nullptr;
  const json* value = op == "set" ? a.any("value") : nullptr;
  if (a.rejected(reply)) return true;

  // The job runs after this call has returned, so it owns copies of its arguments. It shares the
  // stores rather than using this object, which may be gone if the worker was detached.
  store_worker_->post([stores = stores_, op = std::string(op), name = *name,
                       key = key ? *key : std::string(), value = value ? *value : json(),
                       reply = std::move(reply)]() mutable {
    answer_with(reply, [&]() -> json {
      KvStores& s = *stores;
      // The comma form runs the call and then returns nullptr, so operations without a result
      // answer JSON null.
      if (op == "load") return s.load(name), nullptr;
      if (op == "get") return s.get(name, key);
      if (op == "set") return s.set(name, key, std::move(value)), nullptr;
      if (op == "has") return s.has(name, key);
      if (op == "delete") return s.remove(name, key);
      if (op == "keys") return s.keys(name);
      // Only "save" gets this far. An operation added to kOps needs its own branch above, or it
      // would save instead.
      return s.save(name), nullptr;
    });
  });
  return true;
}

bool PlatformServices::handle_secret(std::string_view op, const json& args, Reply& reply) {
  if (op != "get" && op != "set" && op != "delete") return false;
  Args a("secret", op, args);
  const std::string* key = a.str("key");
  if (a.ok() && (key->empty() || key->size() > 256)) a.fail("key", "expected 1 to 256 characters");
  const std::string* value = op == "set" ? a.str("value") : nullptr;
  if (a.rejected(reply)) return true;

  secret_worker_->post([secrets = secrets_, op = std::string(op), key = *key,
                        value = value ? *value : std::string(),
                        reply = std::move(reply)]() mutable {
    answer_with(reply, [&]() -> json {
      if (op == "get") {
        std::optional<std::string> v = secrets->get(key);
        // A secret that is not there answers null, which the caller can tell from a stored empty
        // string.
        return v ? json(*v) : json();
      }
      if (op == "set") return secrets->set(key, value), nullptr;
      return secrets->remove(key), nullptr;
    });
  });
  return true;
}

bool PlatformServices::handle_opener(std::string_view op, const json& args, Reply& reply) {
  if (op != "open_url") return false;
  Args a("opener", op, args);
  const std::string* url = a.str("url");
  if (a.rejected(reply)) return true;
  // The opener is copied into the job for the same reason as the stores; what open() throws
  // becomes the rejection text.
  opener_worker_->post([opener = opener_, url = *url, reply = std::move(reply)]() mutable {
    answer_with(reply, [&]() -> json { return opener.open(url), nullptr; });
  });
  return true;
}

}  // namespace nubo
