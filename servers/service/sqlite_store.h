// The store in one SQLite file: the default, for one person's machine.
//
// One connection, used under one mutex; every change is a transaction of its own (BEGIN
// IMMEDIATE), so a crash or a restart loses nothing that was answered as done. Failures throw
// std::runtime_error with SQLite's text.
#pragma once

#include <filesystem>
#include <mutex>

#include "service/store.h"

struct sqlite3;

namespace nubo::service {

class SqliteStore final : public Store {
 public:
  // Opens (creating when needed) the database file and brings its tables up to date; fills the
  // adoption catalogue when it is empty.
  explicit SqliteStore(const std::filesystem::path& file);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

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
  // PRAGMA quick_check answered "ok".
  bool intact() override;

 private:
  class Tx;
  void migrate();
  void fill_catalogue();
  int64_t spawn(std::optional<int64_t> owner, int64_t kind);

  std::mutex mu_;
  sqlite3* db_ = nullptr;
};

}  // namespace nubo::service
