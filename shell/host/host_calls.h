// The host calls: the work that pages hand the machine through the bridge ({"service", "op",
// "args"}), carried out off the main thread:
//   "http"   fetch {id, method, url, headers: [[name, value]...], body: base64|null}
//              -> {status, statusText, url, headers, body: base64};  cancel {id} -> null
//   "store"  load {name}, get {name, key} (null when absent), set {name, key, value},
//            has / delete {name, key} -> bool, keys {name} -> [...], save {name}
//   "secret" get {key} -> string|null, set {key, value}, delete {key}
//   "opener" open_url {url}
// The operations and their argument decoders are rows of the bridge's table
// (bridge/operations.cpp), which binds each row to one of the handlers here; the bridge decodes the
// arguments on the calling thread (a bad one rejects the call with the shell's standard argument
// error) and hands the decoded ones to `run`. The work itself runs
// off the calling (main) thread: the proxy on its own thread, the key-value files, secrets and
// opener each on a worker of their own, so a slow keyring never holds up a file or the UI. Every
// accepted call is answered exactly once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "call_result.h"
#include "host/http_proxy.h"
#include "host/kv_files.h"
#include "host/secret_store.h"
#include "host/url_opener.h"

namespace nubo {

class HostCalls final : public HostCallRunner {
 public:
  struct Options {
    // Makes the keyring behind the secret store; returning null keeps secrets in the private file
    // only. The default asks the Secret Service for the application's schema.
    std::function<std::unique_ptr<Keyring>()> make_keyring;
    std::string opener_program = "xdg-open";
    HttpProxy::Options http;
    // How long the end of the program waits for a secret or opener job that is stuck.
    std::chrono::milliseconds stuck_job_grace{2000};
  };

  // The key-value files and the secret file live in `data_dir`; `service_origin` decides the
  // proxy's scope.
  HostCalls(std::filesystem::path data_dir, std::string_view service_origin, Options options);
  HostCalls(std::filesystem::path data_dir, std::string_view service_origin)
      : HostCalls(std::move(data_dir), service_origin, Options{}) {}
  ~HostCalls() override;

  HostCalls(const HostCalls&) = delete;
  HostCalls& operator=(const HostCalls&) = delete;

  // Runs one of the handlers below for the view with label `caller`. Each page numbers its HTTP
  // requests on its own, so the caller keeps one page from cancelling another's request of the
  // same id.
  bool run(HostCallHandler handler, std::string_view caller, nlohmann::json args,
           Reply reply) override {
    (this->*handler)(caller, std::move(args), std::move(reply));
    return true;
  }

  // Cancels every open HTTP request of the view with label `caller`: its page is gone (reloaded,
  // or its web process ended), and nobody is left to read or cancel the answers.
  void cancel_requests_of(std::string_view caller);

  // The handlers of the table's rows, given the arguments their row's decoder produced.
  void http_fetch(std::string_view caller, nlohmann::json args, Reply reply);
  void http_cancel(std::string_view caller, nlohmann::json args, Reply reply);
  void store_load(std::string_view caller, nlohmann::json args, Reply reply);
  void store_get(std::string_view caller, nlohmann::json args, Reply reply);
  void store_set(std::string_view caller, nlohmann::json args, Reply reply);
  void store_has(std::string_view caller, nlohmann::json args, Reply reply);
  void store_delete(std::string_view caller, nlohmann::json args, Reply reply);
  void store_keys(std::string_view caller, nlohmann::json args, Reply reply);
  void store_save(std::string_view caller, nlohmann::json args, Reply reply);
  void secret_get(std::string_view caller, nlohmann::json args, Reply reply);
  void secret_set(std::string_view caller, nlohmann::json args, Reply reply);
  void secret_delete(std::string_view caller, nlohmann::json args, Reply reply);
  void open_url(std::string_view caller, nlohmann::json args, Reply reply);

  HttpProxy& http() { return *http_; }
  KvFiles& kv_files() { return *kv_files_; }
  SecretStore& secrets() { return *secrets_; }
  // For links clicked in pages; opening does not wait for the browser.
  const UrlOpener& opener() const { return opener_; }

 private:
  class Worker;
  // Runs `work` on the key-value files' or the secrets' worker and answers with what it returns or
  // throws.
  template <typename Work>
  void on_kv_files(Reply reply, Work work);
  template <typename Work>
  void on_secret(Reply reply, Work work);

  // Shared with the jobs that use them: a worker still stuck in a job when the program ends (a
  // keyring waiting on an unlock prompt) is let go rather than waited for, and its job keeps what
  // it uses alive.
  std::shared_ptr<KvFiles> kv_files_;
  std::shared_ptr<SecretStore> secrets_;
  UrlOpener opener_;
  std::unique_ptr<HttpProxy> http_;
  // Destroyed first: each finishes the jobs it was given, within its grace time.
  std::unique_ptr<Worker> kv_files_worker_;
  std::unique_ptr<Worker> secret_worker_;
  std::unique_ptr<Worker> opener_worker_;
};

}  // namespace nubo
