// The store on PostgreSQL: for a service many people share, run as several instances on one
// database. Everything an instance knows lives in the database, and every change of a pet's state
// is announced to the other instances (NOTIFY inside the changing transaction, so it is heard
// once, in commit order, and only if the change was committed).
//
// Threads: any, concurrently; a call leases one of `pool` connections for one transaction and
// waits while all are leased. A connection that breaks is dropped and the call throws
// StoreUnavailable; the next call connects again. follow_changes runs its callback on a listener
// thread of its own, which reconnects by itself.
#pragma once

#include <memory>
#include <string>

#include "service/store.h"

namespace nubo::service {

class PgStore final : public Store {
 public:
  // Connects, brings the tables up to date (one instance at a time) and fills the adoption
  // catalogue. Throws std::runtime_error naming the database (without its password) when it
  // cannot be reached.
  PgStore(const std::string& uri, int pool);
  ~PgStore() override;
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  std::vector<Account> accounts() override;
  std::optional<Account> account(int64_t id) override;
  int64_t create_account(int starter_pets) override;
  void add_token(int64_t account, const std::string& token_digest) override;
  std::optional<int64_t> account_for_token(const std::string& token_digest) override;
  std::vector<Pet> pets_of(int64_t account) override;
  std::vector<Pet> adoptable() override;
  std::optional<Pet> pet(int64_t id) override;
  AdoptOutcome adopt(int64_t account, int64_t pet, const std::string& device_id) override;
  void record_device(int64_t account, int64_t pet, const std::string& device_id) override;
  void set_activity(int64_t pet, const std::string& activity) override;
  void set_effect(int64_t pet, const std::string& mood, const std::string& message,
                  int64_t until_ms) override;
  std::vector<int64_t> end_effects(int64_t now_ms) override;
  std::optional<int64_t> next_effect_end() override;
  void log_chat(int64_t pet, int64_t account, const std::string& session_id,
                const std::vector<ChatLine>& lines) override;
  std::vector<ChatLine> chat(int64_t pet, const std::string& session_id, int limit) override;
  int64_t chat_count(int64_t pet) override;
  void open_attempt(const std::string& key, const std::string& nonce, int64_t expires_ms) override;
  std::optional<LoginAttempt> attempt(const std::string& key) override;
  bool finish_attempt(const std::string& key, int64_t account, const std::string& sealed_token,
                      int64_t now) override;
  void forget_attempts(int64_t before_ms) override;
  void follow_changes(std::function<void(int64_t pet)> on_change) override;
  // The database answers and the tables are at this program's version.
  bool intact() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nubo::service
