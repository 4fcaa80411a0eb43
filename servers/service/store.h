// The pet service's records in one SQLite file: accounts, token digests, pets (owned ones and the
// adoption catalogue's unowned ones), the devices pets were chosen on, and chat logs.
//
// One connection, used under one mutex; every change is a transaction of its own, so a crash or
// a restart loses nothing that was answered as done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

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

enum class AdoptOutcome { kAdopted, kAlreadyYours, kTaken, kNoSuchPet };

class Store {
 public:
  // Opens (creating when needed) the database file and brings its tables up to date; fills the
  // adoption catalogue when it is empty. Throws std::runtime_error with SQLite's text on failure,
  // and, naming the file, when a file of the database exists but belongs to another user or
  // others may write it.
  explicit Store(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::vector<Account> accounts();
  std::optional<Account> account(int64_t id);
  // A new account with `starter_pets` pets of its own (0 for an account that must adopt).
  int64_t create_account(int starter_pets);

  void add_token(int64_t account, const std::string& token_digest);
  std::optional<int64_t> account_for_token(const std::string& token_digest);

  std::vector<Pet> pets_of(int64_t account);
  std::vector<Pet> adoptable();
  std::optional<Pet> pet(int64_t id);

  // Gives an unowned pet to `account` and puts a fresh one of the same kind into the catalogue.
  AdoptOutcome adopt(int64_t account, int64_t pet, const std::string& device_id);
  void record_device(int64_t account, int64_t pet, const std::string& device_id);

  void set_activity(int64_t pet, const std::string& activity);
  void set_effect(int64_t pet, const std::string& mood, const std::string& message,
                  int64_t until_ms);
  // Ends every mood/message effect due at `now_ms`; answers the pets it changed.
  std::vector<int64_t> end_effects(int64_t now_ms);
  std::optional<int64_t> next_effect_end();

  // Appends the lines of one exchange to a conversation, all or none.
  void log_chat(int64_t pet, int64_t account, const std::string& session_id,
                const std::vector<ChatLine>& lines);
  // The latest `limit` lines of one conversation, oldest first.
  std::vector<ChatLine> chat(int64_t pet, const std::string& session_id, int limit);
  int64_t chat_count(int64_t pet);

  // PRAGMA quick_check answered "ok".
  bool intact();

 private:
  class Tx;
  void migrate();
  void fill_catalogue();
  int64_t spawn(std::optional<int64_t> owner, int64_t kind);

  std::mutex mu_;
  sqlite3* db_ = nullptr;
};

// Milliseconds since the Unix epoch.
int64_t now_ms();

}  // namespace nubo::service
