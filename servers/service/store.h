// The pet service's records: accounts, token digests, pets (owned ones and the adoption
// catalogue's unowned ones), the devices pets were chosen on, chat logs, and the sign-in attempts
// in progress. Two stores answer this interface: SQLite (one file, one person's machine, the
// default) and PostgreSQL (a service many people share, run as several instances).
//
// Threads: every method may be called from any thread, concurrently. Every change is a
// transaction of its own, so a crash or a restart loses nothing that was answered as done.
// Failures throw std::runtime_error with a text fit for a tool's error result; StoreUnavailable
// when the database cannot be reached right now (the next call tries again).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nubo::service {

using json = nlohmann::json;

struct Pet {
  int64_t id = 0;
  std::optional<int64_t> owner;  // none: in the adoption catalogue
  std::string name;
  json appearance;  // {emoji, pet_type, color}
  std::string activity = "idle";
  std::string mood = "neutral";  // "neutral" means: follow the time of day
  std::optional<std::string> message;
  int64_t effect_until = 0;  // unix ms when a poke's mood and message end; 0 for none
};

struct Account {
  int64_t id = 0;
  std::string name;
  int pet_count = 0;
};

struct ChatLine {
  std::string role;  // "user" or "pet"
  std::string text;
};

// One sign-in attempt as stored: found by a key the service derives from the attempt's id.
struct LoginAttempt {
  std::string nonce;  // empty once confirmed
  int64_t expires_ms = 0;
  std::optional<int64_t> account;  // set once the page was confirmed
  std::string sealed_token;        // the token for the polls, sealed by the service
};

// Pet ids start at 1; this one stands for any pet.
inline constexpr int64_t kAnyPet = 0;

enum class AdoptOutcome { kAdopted, kAlreadyYours, kTaken, kNoSuchPet };

struct StoreUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual std::vector<Account> accounts() = 0;
  virtual std::optional<Account> account(int64_t id) = 0;
  // A new account with `starter_pets` pets of its own (0 for an account that must adopt).
  virtual int64_t create_account(int starter_pets) = 0;

  virtual void add_token(int64_t account, const std::string& token_digest) = 0;
  virtual std::optional<int64_t> account_for_token(const std::string& token_digest) = 0;

  virtual std::vector<Pet> pets_of(int64_t account) = 0;
  virtual std::vector<Pet> adoptable() = 0;
  virtual std::optional<Pet> pet(int64_t id) = 0;

  // Gives an unowned pet to `account` and puts a fresh one of the same kind into the catalogue.
  virtual AdoptOutcome adopt(int64_t account, int64_t pet, const std::string& device_id) = 0;
  virtual void record_device(int64_t account, int64_t pet, const std::string& device_id) = 0;

  virtual void set_activity(int64_t pet, const std::string& activity) = 0;
  virtual void set_effect(int64_t pet, const std::string& mood, const std::string& message,
                          int64_t until_ms) = 0;
  // Ends every mood/message effect due at `now_ms`; answers the pets it changed.
  virtual std::vector<int64_t> end_effects(int64_t now_ms) = 0;
  virtual std::optional<int64_t> next_effect_end() = 0;

  // Appends the lines of one exchange to a conversation, all or none.
  virtual void log_chat(int64_t pet, int64_t account, const std::string& session_id,
                        const std::vector<ChatLine>& lines) = 0;
  // The latest `limit` lines of one conversation, oldest first.
  virtual std::vector<ChatLine> chat(int64_t pet, const std::string& session_id, int limit) = 0;
  virtual int64_t chat_count(int64_t pet) = 0;

  // --- sign-in attempts ------------------------------------------------------------------------
  // Opens an attempt, or opens it again with a new nonce and end while nobody confirmed it.
  virtual void open_attempt(const std::string& key, const std::string& nonce,
                            int64_t expires_ms) = 0;
  virtual std::optional<LoginAttempt> attempt(const std::string& key) = 0;
  // Confirms an open attempt that has not ended at `now`; false when it is unknown, over or
  // confirmed already (by another page, or on another instance).
  virtual bool finish_attempt(const std::string& key, int64_t account,
                              const std::string& sealed_token, int64_t now) = 0;
  // Forgets attempts that ended before `before_ms`.
  virtual void forget_attempts(int64_t before_ms) = 0;

  // --- state changes across instances ----------------------------------------------------------
  // A store that several instances share tells the others of every change of a pet's state
  // (activity, poke effect) that a transaction of this one committed, and calls `on_change(pet)`
  // for each change another instance committed: on a thread of the store, in commit order, once,
  // until the store is destroyed. This instance announces its own changes itself, at once. After
  // the store lost its link to the others for a while it calls `on_change(kAnyPet)`: changes
  // may have gone unheard, every pet counts as changed. Call at most once; a store of one
  // instance never calls it.
  virtual void follow_changes(std::function<void(int64_t pet)> on_change) { (void)on_change; }

  // The database answers and its structure is sound.
  virtual bool intact() = 0;
};

// Where the records live: "sqlite:PATH" or a file path, or a "postgresql://" / "postgres://"
// connection URI. `pool` is how many connections a PostgreSQL store keeps (SQLite uses one).
// Throws std::runtime_error with a clear text when the database cannot be opened or reached.
std::unique_ptr<Store> open_store(const std::string& where, int pool);
bool is_postgres_uri(const std::string& where);
// The URI without its password, for messages and logs.
std::string redacted(const std::string& where);

// Milliseconds since the Unix epoch.
int64_t now_ms();

}  // namespace nubo::service
