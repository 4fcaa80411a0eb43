#include "host/host_calls.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base64.h"

namespace nubo {

using json = nlohmann::json;

namespace {

// Text from the network may hold bytes that are not UTF-8; the page gets valid text.
std::string utf8(const std::string& text) {
  return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace))
      .get<std::string>();
}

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
class HostCalls::Worker {
 public:
  explicit Worker(std::chrono::milliseconds grace)
      : grace_(grace), state_(std::make_shared<State>()) {
    thread_ = std::thread([s = state_] { run(*s); });
  }
  ~Worker() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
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
        if (s.jobs.empty()) {  // stopping, and every posted job has run
          s.finished = true;
          s.wake.notify_all();
          return;
        }
        job = std::move(s.jobs.front());
        s.jobs.pop_front();
      }
      job();
    }
  }

  std::chrono::milliseconds grace_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// --- the host calls --------------------------------------------------------------------------

HostCalls::HostCalls(std::filesystem::path data_dir, std::string_view service_origin,
                     Options options)
    : kv_files_(std::make_shared<KvFiles>(data_dir)),
      secrets_(std::make_shared<SecretStore>(
          options.make_keyring ? options.make_keyring() : make_secret_service_keyring(NUBO_APP_ID),
          data_dir / ".secrets.json")),
      opener_(options.opener_program),
      http_(std::make_unique<HttpProxy>(service_origin, options.http)),
      // Saves get time to reach the disk; a keyring or an opener that hangs does not hold up the
      // end.
      kv_files_worker_(std::make_unique<Worker>(std::chrono::seconds(10))),
      secret_worker_(std::make_unique<Worker>(options.stuck_job_grace)),
      opener_worker_(std::make_unique<Worker>(options.stuck_job_grace)) {}

HostCalls::~HostCalls() = default;

namespace {
const std::string& text(const json& args, const char* key) {
  return args.at(key).get_ref<const std::string&>();
}

// The requests of one view, whatever their ids: its label and this.
std::string requests_of(std::string_view caller) { return std::string(caller) + "#"; }

// Each page names its HTTP requests on its own: the caller keeps them apart.
std::string request_key(std::string_view caller, const json& args) {
  return requests_of(caller) + args["id"].get<std::string>();
}
}  // namespace

void HostCalls::cancel_requests_of(std::string_view caller) {
  http_->cancel_prefix(requests_of(caller));
}

void HostCalls::http_fetch(std::string_view caller, json args, Reply reply) {
  HttpRequest request;
  request.method = args["method"].get<std::string>();
  request.url = args["url"].get<std::string>();
  for (const json& pair : args["headers"])
    request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  if (!args["body"].is_null()) request.body = args["body"].get<std::string>();
  http_->fetch(request_key(caller, args), std::move(request), [reply](HttpOutcome outcome) {
    reply(outcome.ok ? CallResult::answer(response_json(outcome.response))
                     : CallResult::reject(outcome.error));
  });
}

void HostCalls::http_cancel(std::string_view caller, json args, Reply reply) {
  http_->cancel(request_key(caller, args));
  reply(CallResult::answer(nullptr));
}

template <typename Work>
void HostCalls::on_kv_files(Reply reply, Work work) {
  kv_files_worker_->post(
      [kv_files = kv_files_, work = std::move(work), reply = std::move(reply)]() mutable {
        answer_with(reply, [&]() -> json { return work(*kv_files); });
      });
}

template <typename Work>
void HostCalls::on_secret(Reply reply, Work work) {
  secret_worker_->post(
      [secrets = secrets_, work = std::move(work), reply = std::move(reply)]() mutable {
        answer_with(reply, [&]() -> json { return work(*secrets); });
      });
}

// The key-value files and secrets take the decoded arguments by value: the work runs later, on a
// worker.
void HostCalls::store_load(std::string_view, json a, Reply reply) {
  on_kv_files(std::move(reply),
              [a](KvFiles& s) -> json { return s.load(text(a, "name")), nullptr; });
}
void HostCalls::store_get(std::string_view, json a, Reply reply) {
  on_kv_files(std::move(reply),
              [a](KvFiles& s) -> json { return s.get(text(a, "name"), text(a, "key")); });
}
void HostCalls::store_set(std::string_view, json a, Reply reply) {
  on_kv_files(std::move(reply), [a = std::move(a)](KvFiles& s) mutable -> json {
    return s.set(text(a, "name"), text(a, "key"), std::move(a["value"])), nullptr;
  });
}
void HostCalls::store_has(std::string_view, json a, Reply reply) {
  on_kv_files(std::move(reply),
              [a](KvFiles& s) -> json { return s.has(text(a, "name"), text(a, "key")); });
}
void HostCalls::store_delete(std::string_view, json a, Reply reply) {
  on_kv_files(std::move(reply),
              [a](KvFiles& s) -> json { return s.remove(text(a, "name"), text(a, "key")); });
}
void HostCalls::store_keys(std::string_view, json a, Reply reply) {
  on_kv_files(std::move(reply), [a](KvFiles& s) -> json { return s.keys(text(a, "name")); });
}
void HostCalls::store_save(std::string_view, json a, Reply reply) {
  on_kv_files(std::move(reply),
              [a](KvFiles& s) -> json { return s.save(text(a, "name")), nullptr; });
}

void HostCalls::secret_get(std::string_view, json a, Reply reply) {
  on_secret(std::move(reply), [a](SecretStore& s) -> json {
    std::optional<std::string> v = s.get(text(a, "key"));
    return v ? json(*v) : json();
  });
}
void HostCalls::secret_set(std::string_view, json a, Reply reply) {
  on_secret(std::move(reply), [a](SecretStore& s) -> json {
    return s.set(text(a, "key"), text(a, "value")), nullptr;
  });
}
void HostCalls::secret_delete(std::string_view, json a, Reply reply) {
  on_secret(std::move(reply),
            [a](SecretStore& s) -> json { return s.remove(text(a, "key")), nullptr; });
}

void HostCalls::open_url(std::string_view, json a, Reply reply) {
  opener_worker_->post(
      [opener = opener_, url = a["url"].get<std::string>(), reply = std::move(reply)]() mutable {
        answer_with(reply, [&]() -> json { return opener.open(url), nullptr; });
      });
}

}  // namespace nubo
