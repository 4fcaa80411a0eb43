#include "service/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <stdexcept>

#include "service/schema.h"

namespace nubo::service {

namespace {

// A prepared statement; values are only ever bound, never spliced into SQL text.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    // On failure SQLite leaves st_ null, so nothing is lost although the destructor won't run for
    // a half-built Stmt.
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters count from 1, while the columns read below count from 0.
  Stmt& bind(int i, int64_t v) { return check(sqlite3_bind_int64(st_, i, v)); }
  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so callers may pass temporaries such
    // as appearance.dump().
    return check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  Stmt& bind_null(int i) { return check(sqlite3_bind_null(st_, i)); }

  // true while there is a row to read.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // A lock still held by another connection after the busy timeout ends up here too, as an
    // exception.
    throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
  }
  void run() {
    while (step()) {}
  }

  int64_t i64(int col) const { return sqlite3_column_int64(st_, col); }
  bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::string text(int col) const {
    const unsigned char* p = sqlite3_column_text(st_, col);
    // The text pointer is fetched before the byte count, since fetching it may convert the value
    // and change its length. NULL reads as an empty string, so callers that must tell the two
    // apart ask is_null first.
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col))
             : std::string();
  }

 private:
  Stmt& check(int rc) {
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
    return *this;
  }
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before being freed.
    std::string text = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("database: " + text);
  }
}

// read_pet reads these by position: a column added, removed or moved here must be matched there.
constexpr const char* kPetColumns =
    "id, owner_id, name, appearance, activity, mood, message, effect_until";

Pet read_pet(const Stmt& s) {
  Pet p;
  p.id = s.i64(0);
  if (!s.is_null(1)) p.owner = s.i64(1);
  p.name = s.text(2);
  // Parsing without exceptions marks bad JSON as discarded. It then becomes an empty object, so
  // one damaged row doesn't stop a whole list of pets from loading.
  p.appearance = json::parse(s.text(3), nullptr, false);
  if (p.appearance.is_discarded()) p.appearance = json::object();
  p.activity = s.text(4);
  p.mood = s.text(5);
  if (!s.is_null(6)) p.message = s.text(6);
  p.effect_until = s.i64(7);
  return p;
}

}  // namespace

// BEGIN IMMEDIATE ... COMMIT, rolled back when an exception leaves the scope.
class SqliteStore::Tx {
 public:
  // IMMEDIATE takes the write lock at the start, so what a method reads inside the transaction
  // can't be changed by another process before it writes. SQLite doesn't nest BEGIN, so helpers
  // called inside a Tx must not open their own.
  explicit Tx(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
  ~Tx() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    exec(db_, "COMMIT");
    // Set only after COMMIT succeeds; if that throws, the destructor still rolls back.
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

namespace {

// The database holds every account's tokens and chats. A file of it that another account owns,
// or that others may write, could have been planted or swapped: it is refused, never used.
// A file of ours that others may only read (made under an older, wider umask) is narrowed.
void check_private(const std::filesystem::path& file) {
  struct stat st {};
  // lstat looks at a link itself, so the link's owner is checked first. For a link of ours, the
  // stat in the next condition overwrites st with the target, and the checks further down then
  // judge the target. A dangling link keeps its own type and is refused as not a regular file.
  if (::lstat(file.c_str(), &st) != 0) return;  // not there yet: SQLite makes it (umask 077)
  if (st.st_uid != ::geteuid() ||
      (S_ISLNK(st.st_mode) && ::stat(file.c_str(), &st) == 0 && st.st_uid != ::geteuid()))
    throw std::runtime_error("the database file " + file.string() +
                             " belongs to another user (uid " + std::to_string(st.st_uid) +
                             "); it is not used. Move it away or give it to this user.");
  if (!S_ISREG(st.st_mode))
    throw std::runtime_error("the database file " + file.string() + " is not a regular file");
  if (st.st_mode & 022) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw std::runtime_error("others can write to the database file " + file.string() + " (mode " +
                             mode +
                             "); it is not used. Make it private (chmod 600) if it is yours.");
  }
  // Write bits for others were refused above, so only read and execute bits can be left to remove:
  // 0644 becomes 0600.
  if (st.st_mode & 077) ::chmod(file.c_str(), 0600);
}

}  // namespace

SqliteStore::SqliteStore(const std::filesystem::path& file) {
  // The write-ahead log, its shared-memory index and the rollback journal are checked as well,
  // because SQLite may read them back as part of the database. This has to come before the open,
  // which may already use them.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) check_private(file.string() + suffix);
  if (sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; it carries the error text and
    // must still be closed.
    std::string err = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + file.string() + ": " + err);
  }
  // Set before the first statement, so that the switch to WAL also waits up to 5 seconds for a
  // lock held elsewhere.
  sqlite3_busy_timeout(db_, 5000);
  exec(db_, "PRAGMA journal_mode=WAL");
  // Under WAL this setting can lose the latest commits in a power cut, but doesn't corrupt the
  // database.
  exec(db_, "PRAGMA synchronous=NORMAL");
  exec(db_, "PRAGMA foreign_keys=ON");
  migrate();
  fill_catalogue();
}

// sqlite3_close refuses while statements are open; here each Stmt is local to a method and is
// finalized before that method returns.
SqliteStore::~SqliteStore() { sqlite3_close(db_); }

// Runs in one transaction: if a step fails, the old schema and its version number stay together.
void SqliteStore::migrate() {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  exec(db_, "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)");
  // A new database has no version row; MAX then gives NULL and COALESCE turns it into 0, which
  // asks for the migrations after version 0.
  Stmt current(db_, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  current.step();
  const auto pending =
      schema::migrations_after(static_cast<int>(current.i64(0)), schema::Dialect::kSqlite);
  for (const auto& sql : pending.statements) exec(db_, sql.c_str());
  // Delete and insert keep the table at a single row.
  exec(db_, "DELETE FROM schema_version");
  Stmt version(db_, "INSERT INTO schema_version(version) VALUES(?)");
  version.bind(1, static_cast<int64_t>(pending.to_version)).run();
  // A kind's id is its place in schema::kinds(), from 1, and rows already stored are left alone.
  // New kinds therefore belong at the end of that list; one put in the middle would shift the ids
  // after it.
  int64_t i = 1;
  for (const auto& k : schema::kinds()) {
    json appearance = {{"emoji", k.emoji}, {"pet_type", k.pet_type}, {"color", k.color}};
    Stmt s(db_, "INSERT OR IGNORE INTO pet_kinds(id, name, appearance) VALUES(?, ?, ?)");
    s.bind(1, i++).bind(2, std::string(k.name)).bind(3, appearance.dump()).run();
  }
  // Pets left in the middle of a chat by a stopped service are idle again.
  exec(db_, "UPDATE pets SET activity = 'idle' WHERE activity <> 'idle'");
  tx.commit();
}

// Copies the kind's name and appearance into a new pet, so later changes to the kind don't reach
// it. No owner means the pet is up for adoption. The caller holds mu_ and an open Tx, and the kind
// must exist: otherwise no row is inserted and the id returned is that of an earlier insert.
int64_t SqliteStore::spawn(std::optional<int64_t> owner, int64_t kind) {
  Stmt s(db_,
         "INSERT INTO pets(owner_id, kind_id, name, appearance, created_at) "
         "SELECT ?, id, name, appearance, ? FROM pet_kinds WHERE id = ?");
  if (owner)
    s.bind(1, *owner);
  else
    s.bind_null(1);
  s.bind(2, now_ms()).bind(3, kind).run();
  return sqlite3_last_insert_rowid(db_);
}

// Makes sure each kind has at least one unowned pet; kinds that have one are skipped, so running
// it at each start adds no duplicates.
void SqliteStore::fill_catalogue() {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  Stmt missing(
      db_,
      "SELECT k.id FROM pet_kinds k WHERE NOT EXISTS "
      "(SELECT 1 FROM pets p WHERE p.kind_id = k.id AND p.owner_id IS NULL) ORDER BY k.id");
  // The ids are collected first, so that spawn doesn't insert into pets while the query is still
  // reading it.
  std::vector<int64_t> kinds;
  while (missing.step()) kinds.push_back(missing.i64(0));
  for (int64_t k : kinds) spawn(std::nullopt, k);
  tx.commit();
}

std::vector<Account> SqliteStore::accounts() {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "SELECT a.id, a.name, (SELECT COUNT(*) FROM pets p WHERE p.owner_id = a.id) FROM accounts "
         "a ORDER BY a.id");
  std::vector<Account> out;
  while (s.step()) out.push_back({s.i64(0), s.text(1), static_cast<int>(s.i64(2))});
  return out;
}

std::optional<Account> SqliteStore::account(int64_t id) {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "SELECT a.id, a.name, (SELECT COUNT(*) FROM pets p WHERE p.owner_id = a.id) FROM accounts "
         "a WHERE a.id = ?");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return Account{s.i64(0), s.text(1), static_cast<int>(s.i64(2))};
}

// The name contains the id, so the row is inserted with an empty name and updated once the id is
// known.
int64_t SqliteStore::create_account(int starter_pets) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  Stmt ins(db_, "INSERT INTO accounts(name, created_at) VALUES('', ?)");
  ins.bind(1, now_ms()).run();
  // Read before spawn, whose own inserts replace this value.
  const int64_t id = sqlite3_last_insert_rowid(db_);
  Stmt name(db_, "UPDATE accounts SET name = ? WHERE id = ?");
  name.bind(1, "用户" + std::to_string(id)).bind(2, id).run();
  const int64_t kinds = static_cast<int64_t>(schema::kinds().size());
  // Starter kinds rotate with the account id and wrap round. With 4 kinds, account 3 with two pets
  // gets kinds 3 and 4, and account 4 gets kinds 4 and 1.
  for (int i = 0; i < starter_pets; ++i) spawn(id, (id + i - 1) % kinds + 1);
  tx.commit();
  return id;
}

// Takes the digest, not the token; account_for_token finds the row only when given the same
// digest.
void SqliteStore::add_token(int64_t account, const std::string& token_digest) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  Stmt s(db_, "INSERT INTO tokens(digest, account_id, created_at) VALUES(?, ?, ?)");
  s.bind(1, token_digest).bind(2, account).bind(3, now_ms()).run();
  tx.commit();
}

std::optional<int64_t> SqliteStore::account_for_token(const std::string& token_digest) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT account_id FROM tokens WHERE digest = ?");
  s.bind(1, token_digest);
  if (!s.step()) return std::nullopt;
  return s.i64(0);
}

std::vector<Pet> SqliteStore::pets_of(int64_t account) {
  std::lock_guard lock(mu_);
  // The joined SQL text lives only until the Stmt is built, which is enough, as SQLite doesn't
  // need it after preparing.
  Stmt s(
      db_,
      (std::string("SELECT ") + kPetColumns + " FROM pets WHERE owner_id = ? ORDER BY id").c_str());
  s.bind(1, account);
  std::vector<Pet> out;
  while (s.step()) out.push_back(read_pet(s));
  return out;
}

std::vector<Pet> SqliteStore::adoptable() {
  std::lock_guard lock(mu_);
  // One per kind: the oldest unowned pet of each.
  Stmt s(
      db_,
      (std::string("SELECT ") + kPetColumns +
       " FROM pets WHERE id IN (SELECT MIN(id) FROM pets WHERE owner_id IS NULL GROUP BY kind_id) "
       "ORDER BY kind_id")
          .c_str());
  std::vector<Pet> out;
  while (s.step()) out.push_back(read_pet(s));
  return out;
}

std::optional<Pet> SqliteStore::pet(int64_t id) {
  std::lock_guard lock(mu_);
  Stmt s(db_, (std::string("SELECT ") + kPetColumns + " FROM pets WHERE id = ?").c_str());
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return read_pet(s);
}

// The check, the change of owner, the device row and the replacement pet form one transaction. The
// early returns leave it uncommitted, but nothing has been written by then.
AdoptOutcome SqliteStore::adopt(int64_t account, int64_t pet, const std::string& device_id) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  Stmt owner(db_, "SELECT owner_id, kind_id FROM pets WHERE id = ?");
  owner.bind(1, pet);
  if (!owner.step()) return AdoptOutcome::kNoSuchPet;
  if (!owner.is_null(0))
    return owner.i64(0) == account ? AdoptOutcome::kAlreadyYours : AdoptOutcome::kTaken;
  const int64_t kind = owner.i64(1);
  Stmt take(db_, "UPDATE pets SET owner_id = ? WHERE id = ? AND owner_id IS NULL");
  take.bind(1, account).bind(2, pet).run();
  Stmt dev(db_,
           "INSERT OR REPLACE INTO devices(account_id, pet_id, device_id, chosen_at) VALUES(?, ?, "
           "?, ?)");
  dev.bind(1, account).bind(2, pet).bind(3, device_id).bind(4, now_ms()).run();
  // A fresh unowned pet of the same kind takes the adopted one's place, so adoptable keeps
  // offering that kind.
  spawn(std::nullopt, kind);
  tx.commit();
  return AdoptOutcome::kAdopted;
}

void SqliteStore::record_device(int64_t account, int64_t pet, const std::string& device_id) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  Stmt dev(db_,
           "INSERT OR REPLACE INTO devices(account_id, pet_id, device_id, chosen_at) VALUES(?, ?, "
           "?, ?)");
  dev.bind(1, account).bind(2, pet).bind(3, device_id).bind(4, now_ms()).run();
  tx.commit();
}

// An id with no pet updates no row and raises no error.
void SqliteStore::set_activity(int64_t pet, const std::string& activity) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  Stmt s(db_, "UPDATE pets SET activity = ? WHERE id = ?");
  s.bind(1, activity).bind(2, pet).run();
  tx.commit();
}

void SqliteStore::set_effect(int64_t pet, const std::string& mood, const std::string& message,
                             int64_t until_ms) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  Stmt s(db_, "UPDATE pets SET mood = ?, message = ?, effect_until = ? WHERE id = ?");
  s.bind(1, mood).bind(2, message).bind(3, until_ms).bind(4, pet).run();
  tx.commit();
}

// The query and the update use the same condition and the same now inside one transaction, so the
// ids returned are exactly the pets reset. With now at 5000, an effect ending at 5000 is over, one
// ending at 5001 stays, and 0 means no effect.
std::vector<int64_t> SqliteStore::end_effects(int64_t now) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  std::vector<int64_t> changed;
  Stmt due(db_, "SELECT id FROM pets WHERE effect_until > 0 AND effect_until <= ?");
  due.bind(1, now);
  while (due.step()) changed.push_back(due.i64(0));
  Stmt clear(db_,
             "UPDATE pets SET mood = 'neutral', message = NULL, effect_until = 0 "
             "WHERE effect_until > 0 AND effect_until <= ?");
  clear.bind(1, now).run();
  tx.commit();
  return changed;
}

std::optional<int64_t> SqliteStore::next_effect_end() {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT MIN(effect_until) FROM pets WHERE effect_until > 0");
  // MIN over no rows still yields one row, holding NULL, so both tests are needed.
  if (!s.step() || s.is_null(0)) return std::nullopt;
  return s.i64(0);
}

// The lines are stored all together or not at all, in the order given; chat sorts by row id to
// bring that order back.
void SqliteStore::log_chat(int64_t pet, int64_t account, const std::string& session_id,
                           const std::vector<ChatLine>& lines) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  for (const auto& line : lines) {
    Stmt s(db_,
           "INSERT INTO chat_log(pet_id, account_id, session_id, role, text, at) VALUES(?, ?, ?, "
           "?, ?, ?)");
    s.bind(1, pet)
        .bind(2, account)
        .bind(3, session_id)
        .bind(4, line.role)
        .bind(5, line.text)
        .bind(6, now_ms())
        .run();
  }
  tx.commit();
}

// The inner query picks the newest lines and the outer one puts them back in reading order: of
// rows 1 to 5 with a limit of 2, it returns 4 and then 5. SQLite takes a negative limit as no
// limit.
std::vector<ChatLine> SqliteStore::chat(int64_t pet, const std::string& session_id, int limit) {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "SELECT role, text FROM (SELECT id, role, text FROM chat_log WHERE pet_id = ? AND "
         "session_id = ? "
         "ORDER BY id DESC LIMIT ?) ORDER BY id");
  s.bind(1, pet).bind(2, session_id).bind(3, static_cast<int64_t>(limit));
  std::vector<ChatLine> out;
  while (s.step()) out.push_back({s.text(0), s.text(1)});
  return out;
}

int64_t SqliteStore::chat_count(int64_t pet) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT COUNT(*) FROM chat_log WHERE pet_id = ?");
  s.bind(1, pet);
  s.step();
  return s.i64(0);
}

// Opening a key again replaces the nonce and the expiry, so a page showing the earlier nonce no
// longer matches. An attempt that already has an account is left untouched, without an error.
void SqliteStore::open_attempt(const std::string& key, const std::string& nonce,
                               int64_t expires_ms) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  Stmt s(db_,
         "INSERT INTO login_attempts(key, nonce, expires_at) VALUES(?, ?, ?) "
         "ON CONFLICT(key) DO UPDATE SET nonce = excluded.nonce, expires_at = excluded.expires_at "
         "WHERE login_attempts.account_id IS NULL");
  s.bind(1, key).bind(2, nonce).bind(3, expires_ms).run();
  tx.commit();
}

// Expired attempts are returned too, until they are swept, so callers compare expires_ms
// themselves. A missing account means the attempt isn't finished.
std::optional<LoginAttempt> SqliteStore::attempt(const std::string& key) {
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "SELECT nonce, expires_at, account_id, sealed_token FROM login_attempts WHERE key = ?");
  s.bind(1, key);
  if (!s.step()) return std::nullopt;
  LoginAttempt a;
  a.nonce = s.text(0);
  a.expires_ms = s.i64(1);
  if (!s.is_null(2)) a.account = s.i64(2);
  a.sealed_token = s.text(3);
  return a;
}

// The condition in the UPDATE decides the winner: of two confirmations, the second finds
// account_id set, changes no row and gets false. An attempt expiring exactly at now is refused as
// well, matching the checks in PetService.
bool SqliteStore::finish_attempt(const std::string& key, int64_t account,
                                 const std::string& sealed_token, int64_t now) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  Stmt s(db_,
         "UPDATE login_attempts SET account_id = ?, sealed_token = ?, nonce = '' "
         "WHERE key = ? AND account_id IS NULL AND expires_at > ?");
  s.bind(1, account).bind(2, sealed_token).bind(3, key).bind(4, now).run();
  const bool done = sqlite3_changes(db_) == 1;
  tx.commit();
  return done;
}

// Strictly earlier ends only: PetService passes now minus 60000, so an attempt that ended at
// 100000 goes once now reaches 160001.
void SqliteStore::forget_attempts(int64_t before_ms) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  Stmt s(db_, "DELETE FROM login_attempts WHERE expires_at < ?");
  s.bind(1, before_ms).run();
  tx.commit();
}

bool SqliteStore::intact() {
  std::lock_guard lock(mu_);
  Stmt s(db_, "PRAGMA quick_check");
  // quick_check answers with the single row "ok" or with rows describing problems, so the first
  // row settles it.
  return s.step() && s.text(0) == "ok";
}

}  // namespace nubo::service
