// The pet service's behaviour, apart from HTTP: the sign-in and pet-choice tools, the sign-in
// attempts that the confirmation pages complete, and the backend of the pet tools (pet/) on the
// store: who owns which pet, chat replies and their log, pokes that wear off.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/mcp_server.h"
#include "pet/effect_clock.h"
#include "pet/pet_tools.h"
#include "service/responder.h"
#include "service/store.h"

namespace nubo::service {

struct ServiceOptions {
  std::string base_url = "http://127.0.0.1:18790";  // where the service's own pages are reached
  int qr_lifetime_s = 120;
  int google_lifetime_s = 600;
  int poke_effect_ms = pet::kDefaultPokeSeconds * 1000;  // how long a poke's mood and line last
  Responder responder = builtin_reply;
  std::function<int()> local_hour;  // hour of the day for the mood drift; the clock when unset
};

enum class LoginKind { kQr, kGoogle };

// What the confirmation page of one sign-in attempt shows.
struct LoginPageView {
  enum class State { kUnknown, kExpired, kOpen, kDone } state = State::kUnknown;
  std::string nonce;              // one-time value the page's forms send back
  std::vector<Account> accounts;  // existing accounts to sign in as
};

class PetService : private pet::Backend {
 public:
  PetService(Store& store, mcp::Server& mcp, ServiceOptions options);
  ~PetService();
  PetService(const PetService&) = delete;
  PetService& operator=(const PetService&) = delete;

  void set_base_url(const std::string& url);

  // --- sign-in pages ---------------------------------------------------------------------------
  LoginPageView login_page(LoginKind kind, const std::string& attempt_id);
  // Completes an attempt with the page's choice: "new_empty", "new_one", "new_two" or
  // "account:<id>". Answers the text to show; nullopt means the attempt is unknown or over.
  // Throws std::invalid_argument for a wrong nonce or an unknown choice.
  std::optional<std::string> confirm_login(LoginKind kind, const std::string& attempt_id,
                                           const std::string& nonce, const std::string& choice);
  // The PNG of a QR attempt still open; nullopt otherwise.
  std::optional<std::string> qr_image(const std::string& scene_id);

  static json pet_record(const Pet& pet);

  // Stops the timer thread (idempotent).
  void stop();

 private:
  void register_tools();
  void register_sign_in_tools();  // sign_in.cpp
  std::string base_url();
  // --- pet::Backend
  pet::Caller authorize(const std::string& token, const json& pet_id) override;
  std::optional<json> state(const json& pet) override;
  void set_activity(const json& pet, const std::string& activity) override;
  void set_effect(const json& pet, const pet::PokeEffect& effect, int64_t until_ms) override;
  std::vector<std::string> reply(const pet::Caller& caller, const std::string& conversation,
                                 const std::string& message) override;
  // The account behind a token; throws mcp::ToolRefusal.
  int64_t account_of(const std::string& token);
  void forget_old_attempts(int64_t now);
  json poll(LoginKind kind, const std::string& id);

  Store& store_;
  mcp::Server& mcp_;
  ServiceOptions opt_;

  std::mutex base_mu_;  // guards opt_.base_url
  std::atomic<int64_t> last_forget_ms_{0};

  // Changes other instances made arrive on the store's thread until stop() turns this off.
  struct Follow {
    std::mutex mu;
    bool on = false;
  };
  std::shared_ptr<Follow> follow_ = std::make_shared<Follow>();

  pet::PetTools tools_;     // its tools call the members above
  pet::EffectClock clock_;  // last: it calls the store and the tools
};

}  // namespace nubo::service
