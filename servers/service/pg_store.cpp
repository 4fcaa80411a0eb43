/*
 * Keeps accounts, pets, chats and sign-in attempts in PostgreSQL, where several instances of the
 * service can share them. The store's methods hand a body to Impl::tx(), which borrows a pooled
 * connection, runs the body in one transaction and turns a lost connection into StoreUnavailable.
 * Changes of a pet's activity or effect are announced with pg_notify inside the same transaction.
 * A listener thread with its own connection, started by follow_changes(), passes on the
 * announcements of other instances. The constructor brings the schema and the catalogue up to date
 * before the other methods can run.
 */
#include "service/pg_store.h"

#include <pqxx/pqxx>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <type_traits>

#include "service/schema.h"

namespace nubo::service {

namespace {

// Every instance follows this channel; the payload is "PET INSTANCE": the id of the pet whose
// state changed and the instance that changed it, which announced it to its own sessions.
constexpr const char* kChangeChannel = "nubo_pet_state";
// Taken by the transaction that migrates or fills the catalogue, so instances starting together
// do it one after the other.
constexpr int64_t kSetupLock = 0x6e75626f;  // "nubo"

constexpr const char* kUnavailable = "服务的数据库暂时连不上，请稍后再试。";

// read_pet() takes these by position, so a change of order or a new column has to be made in both
// places.
constexpr const char* kPetColumns =
    "id, owner_id, name, appearance, activity, mood, message, effect_until";

Pet read_pet(const pqxx::row& r) {
  Pet p;
  p.id = r[0].as<int64_t>();
  if (!r[1].is_null()) p.owner = r[1].as<int64_t>();
  p.name = r[2].as<std::string>();
  // Parsed without exceptions: text that is not JSON gives an empty object, so one bad row does
  // not make the whole list fail.
  p.appearance = json::parse(r[3].as<std::string>(), nullptr, false);
  if (p.appearance.is_discarded()) p.appearance = json::object();
  p.activity = r[4].as<std::string>();
  p.mood = r[5].as<std::string>();
  // A NULL message leaves the field unset, which is different from an empty text.
  if (!r[6].is_null()) p.message = r[6].as<std::string>();
  p.effect_until = r[7].as<int64_t>();
  return p;
}

// tail becomes part of the SQL, so callers pass fixed text and give values as parameters such as
// $1.
std::string select_pets(const std::string& tail) {
  return std::string("SELECT ") + kPetColumns + " FROM pets " + tail;
}

// Connection-level trouble (class 08) and a server going away (57P) mean: drop the connection,
// the next call makes a new one.
bool connection_lost(const pqxx::sql_error& e) {
  // Only the start of the five-character state counts: 57P01, a shutdown by the administrator,
  // matches, while 23505, a duplicate key, does not.
  const std::string state = e.sqlstate();
  return state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0;
}

// PostgreSQL delivers a notification when its transaction commits, so listeners find the new state
// in the table, and a change that is rolled back is never announced.
void notify_change(pqxx::work& w, const std::string& instance, int64_t pet) {
  w.exec_params("SELECT pg_notify($1, $2)", std::string(kChangeChannel),
                std::to_string(pet) + " " + instance);
}

// Four numbers of 8 hex digits give 32 characters without a space, which matters because a space
// separates the two parts of the payload. Each part needs 9 bytes, the ending zero included.
std::string random_instance_id() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", rd());
    out += part;
  }
  return out;
}

// Copies name and appearance from the kind into a new pet and returns its id. exec_params1 insists
// on exactly one row, so a kind that is not in the catalogue is an error. Both the catalogue's
// pets and an account's starters are made here.
int64_t spawn(pqxx::work& w, int64_t owner, int64_t kind) {
  // owner 0: the catalogue's.
  return w
      .exec_params1(
          "INSERT INTO pets(owner_id, kind_id, name, appearance, created_at) "
          "SELECT NULLIF($1::bigint, 0), id, name, appearance, $2 FROM pet_kinds WHERE id = $3 "
          "RETURNING id",
          owner, now_ms(), kind)[0]
      .as<int64_t>();
}

// Choosing the same pet on the same device again only renews chosen_at, so there is one row for
// each account, pet and device.
void upsert_device(pqxx::work& w, int64_t account, int64_t pet, const std::string& device) {
  w.exec_params(
      "INSERT INTO devices(account_id, pet_id, device_id, chosen_at) VALUES($1, $2, $3, $4) "
      "ON CONFLICT(account_id, pet_id, device_id) DO UPDATE SET chosen_at = excluded.chosen_at",
      account, pet, device, now_ms());
}

}  // namespace

// What the store shares between threads: the pool under mu, and the listener's stop flag under
// listen_mu. The two locks are separate, so stopping the listener does not wait for the pool.
struct PgStore::Impl {
  std::string uri;
  std::string instance;  // random, told apart from the other instances' own changes
  std::mutex mu;
  std::condition_variable freed;
  // Free connections; an empty pointer is a free place whose connection is still to be made.
  std::vector<std::unique_ptr<pqxx::connection>> free;

  std::mutex listen_mu;
  std::condition_variable listen_cv;
  bool stopping = false;
  std::thread listener;

  // Called only when a lease finds its place empty or its connection closed, so a server that is
  // back is picked up by the next call without a restart.
  std::unique_ptr<pqxx::connection> connect() {
    try {
      return std::make_unique<pqxx::connection>(uri);
    } catch (const std::exception&) {
      throw StoreUnavailable(kUnavailable);
    }
  }

  // One connection for the length of a call; given back when it ends, or dropped when it broke.
  class Lease {
   public:
    explicit Lease(Impl& pool) : pool_(pool) {
      std::unique_lock lock(pool_.mu);
      // Waits without a time limit until a place is free. A transaction body must therefore not
      // call another method of the store: with a pool of one it would wait for its own place
      // forever.
      pool_.freed.wait(lock, [&] { return !pool_.free.empty(); });
      conn_ = std::move(pool_.free.back());
      pool_.free.pop_back();
    }
    ~Lease() {
      {
        std::lock_guard lock(pool_.mu);
        // The place goes back even when drop() has emptied it. Otherwise each broken connection
        // would shrink the pool until callers waited for good.
        pool_.free.push_back(std::move(conn_));
      }
      pool_.freed.notify_one();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    pqxx::connection& get() {
      if (!conn_ || !conn_->is_open()) conn_ = pool_.connect();
      return *conn_;
    }
    // Leaves the place empty, and get() connects anew for whoever holds it next.
    void drop() { conn_.reset(); }

   private:
    Impl& pool_;
    std::unique_ptr<pqxx::connection> conn_;
  };

  // Runs `body` in one transaction and commits it; a broken connection becomes StoreUnavailable.
  template <typename Body>
  auto tx(Body&& body) -> std::invoke_result_t<Body, pqxx::work&> {
    using R = std::invoke_result_t<Body, pqxx::work&>;
    // Declared outside the try so that the handlers can still drop the connection. The transaction
    // lives inside it and is gone by then, since it must not outlive its connection.
    Lease lease(*this);
    try {
      pqxx::work w(lease.get());
      if constexpr (std::is_void_v<R>) {
        body(w);
        w.commit();
      } else {
        // The result is kept back until the commit has succeeded. A body that returns early, say
        // with nullopt, is committed too; only an exception rolls its work back.
        R out = body(w);
        w.commit();
        return out;
      }
    } catch (const pqxx::broken_connection&) {
      lease.drop();
      throw StoreUnavailable(kUnavailable);
    } catch (const pqxx::in_doubt_error&) {
      // The commit may or may not have landed; the caller hears it did not.
      lease.drop();
      throw StoreUnavailable(kUnavailable);
    } catch (const pqxx::sql_error& e) {
      if (connection_lost(e)) {
        lease.drop();
        throw StoreUnavailable(kUnavailable);
      }
      // The server refused the statement but the connection still works, so it stays in the pool
      // and the error is not reported as an outage.
      throw std::runtime_error(std::string("database: ") + e.what());
    } catch (const pqxx::failure&) {
      // pqxx::failure is the base of the exceptions caught above, so this handler has to stay
      // last.
      lease.drop();
      throw StoreUnavailable(kUnavailable);
    }
  }

  class Receiver : public pqxx::notification_receiver {
   public:
    Receiver(pqxx::connection_base& c, const std::string& self,
             const std::function<void(int64_t)>& cb)
        : pqxx::notification_receiver(c, kChangeChannel), self_(self), cb_(cb) {}
    // With the payload "12 abcd" the space is at 2: the text from 3 on is compared with our own
    // instance id, and "12" is read as the pet.
    void operator()(const std::string& payload, int) override {
      const size_t space = payload.find(' ');
      if (space == std::string::npos || payload.compare(space + 1, std::string::npos, self_) == 0)
        return;  // ours, announced already; or not of this program
      int64_t pet = 0;
      try {
        pet = std::stoll(payload.substr(0, space));
      } catch (const std::exception&) {
        return;
      }
      cb_(pet);
    }

   private:
    // Both are references into Impl and into the frame of listen(), which outlive the receiver.
    const std::string& self_;
    const std::function<void(int64_t)>& cb_;
  };

  // Body of the listener thread: connect, listen until the connection fails or the store stops,
  // and start over. first is fulfilled once, after the first attempt, whether it worked or not, so
  // that follow_changes() can return.
  void listen(std::function<void(int64_t)> on_change, std::promise<void> first) {
    bool announced_first = false;
    bool lost = false;  // changes may have gone unheard since the last connection
    for (;;) {
      {
        std::lock_guard lock(listen_mu);
        if (stopping) break;
      }
      try {
        pqxx::connection c(uri);
        // Declared after the connection, so that it is destroyed first and can still deregister
        // there.
        Receiver receiver(c, instance, on_change);
        c.get_notifs();  // the LISTEN is in force from here on
        if (!announced_first) {
          first.set_value();
          announced_first = true;
        }
        if (lost) {
          lost = false;
          // Notifications sent while nobody listened are not repeated. This call stands for all of
          // them, and it comes after LISTEN is in force, so that no gap remains between the two.
          on_change(kAnyPet);
        }
        for (;;) {
          {
            std::lock_guard lock(listen_mu);
            if (stopping) return;
          }
          // Returns after 200 ms at the latest, so stopping is seen soon even when no pet changes.
          c.await_notification(0, 200'000);
          if (!c.is_open()) break;
        }
      } catch (const std::exception&) {
        // Lost or not reachable yet: try again in a second.
      }
      // Also set when the very first attempt failed, since changes may have been made before the
      // connection that succeeds.
      lost = true;
      if (!announced_first) {
        first.set_value();
        announced_first = true;
      }
      std::unique_lock lock(listen_mu);
      // A pause between attempts that the destructor can cut short through listen_cv.
      listen_cv.wait_for(lock, std::chrono::seconds(1), [&] { return stopping; });
    }
  }
};

PgStore::PgStore(const std::string& uri, int pool) : impl_(std::make_unique<Impl>()) {
  impl_->uri = uri;
  impl_->instance = random_instance_id();
  std::unique_ptr<pqxx::connection> first;
  try {
    // Made directly and not through connect(), so that a wrong address stops the start with the
    // reason given by the library and not with the text meant for users.
    first = std::make_unique<pqxx::connection>(uri);
  } catch (const std::exception& e) {
    std::string why = e.what();
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw std::runtime_error("cannot reach the database " + redacted(uri) + ": " + why);
  }
  impl_->free.push_back(std::move(first));
  // A pool of 4 starts with one open connection and three empty places that connect on first use.
  // Zero or less counts as 1, because with no place at all every call would wait forever.
  for (int i = 1; i < std::max(pool, 1); ++i) impl_->free.emplace_back();

  // One transaction for the whole setup: if a migration fails, the tables, the version and the
  // catalogue stay as they were. The advisory lock is released when it ends.
  impl_->tx([](pqxx::work& w) {
    w.exec_params("SELECT pg_advisory_xact_lock($1)", kSetupLock);
    w.exec("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)");
    // A new database has no version row and counts as 0, so all migrations are pending.
    const int current =
        w.exec1("SELECT COALESCE(MAX(version), 0) FROM schema_version")[0].as<int>();
    const auto pending = schema::migrations_after(current, schema::Dialect::kPostgres);
    for (const auto& sql : pending.statements) w.exec(sql);
    // Delete and insert keep the table at a single row, the version just reached.
    w.exec("DELETE FROM schema_version");
    w.exec_params("INSERT INTO schema_version(version) VALUES($1)", pending.to_version);
    // A kind's id is its position in schema::kinds(), counted from 1. Rows already there are left
    // alone, so a new kind belongs at the end of that list: put in the middle, it would shift the
    // ids of those after it.
    int64_t i = 1;
    for (const auto& k : schema::kinds()) {
      json appearance = {{"emoji", k.emoji}, {"pet_type", k.pet_type}, {"color", k.color}};
      w.exec_params(
          "INSERT INTO pet_kinds(id, name, appearance) VALUES($1, $2, $3) ON CONFLICT DO NOTHING",
          i++, std::string(k.name), appearance.dump());
    }
    // Pets left in the middle of a chat by a stopped instance are idle again.
    w.exec("UPDATE pets SET activity = 'idle' WHERE activity <> 'idle'");
    // Every kind needs one pet without an owner to be offered for adoption. This fills the gaps,
    // for new kinds too, and adopt() keeps it so from then on.
    const auto missing = w.exec(
        "SELECT k.id FROM pet_kinds k WHERE NOT EXISTS "
        "(SELECT 1 FROM pets p WHERE p.kind_id = k.id AND p.owner_id IS NULL) ORDER BY k.id");
    for (const auto& row : missing) spawn(w, 0, row[0].as<int64_t>());
  });
}

PgStore::~PgStore() {
  {
    // The flag is set under the lock, so the listener cannot check it, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(impl_->listen_mu);
    impl_->stopping = true;
  }
  impl_->listen_cv.notify_all();
  // Not joinable when follow_changes() was never called. The join must come before impl_ is
  // destroyed, because the thread works on it.
  if (impl_->listener.joinable()) impl_->listener.join();
}

// To be called once at most: assigning to a std::thread that is still running ends the program.
// on_change runs on the listener's thread, not on the caller's.
void PgStore::follow_changes(std::function<void(int64_t pet)> on_change) {
  std::promise<void> first;
  auto ready = first.get_future();
  // The promise moves into the thread, so it stays valid there if the wait below gives up first.
  impl_->listener = std::thread([this, cb = std::move(on_change), p = std::move(first)]() mutable {
    impl_->listen(std::move(cb), std::move(p));
  });
  // Changes made after this returns are heard (unless the database is away right now).
  ready.wait_for(std::chrono::seconds(10));
}

std::vector<Account> PgStore::accounts() {
  return impl_->tx([](pqxx::work& w) {
    std::vector<Account> out;
    for (const auto& r :
         w.exec("SELECT a.id, a.name, (SELECT COUNT(*) FROM pets p WHERE p.owner_id = a.id) "
                "FROM accounts a ORDER BY a.id"))
      out.push_back({r[0].as<int64_t>(), r[1].as<std::string>(), r[2].as<int>()});
    return out;
  });
}

std::optional<Account> PgStore::account(int64_t id) {
  return impl_->tx([id](pqxx::work& w) -> std::optional<Account> {
    // The number of pets is counted at each read and not stored, so an adoption needs no second
    // update.
    auto res = w.exec_params(
        "SELECT a.id, a.name, (SELECT COUNT(*) FROM pets p WHERE p.owner_id = a.id) "
        "FROM accounts a WHERE a.id = $1",
        id);
    if (res.empty()) return std::nullopt;
    return Account{res[0][0].as<int64_t>(), res[0][1].as<std::string>(), res[0][2].as<int>()};
  });
}

int64_t PgStore::create_account(int starter_pets) {
  return impl_->tx([starter_pets](pqxx::work& w) {
    const int64_t id =
        w.exec_params1("INSERT INTO accounts(name, created_at) VALUES('', $1) RETURNING id",
                       now_ms())[0]
            .as<int64_t>();
    // The default name contains the id, which is known only after the insert, so the row starts
    // with an empty name. No one else sees that, as both steps share a transaction.
    w.exec_params("UPDATE accounts SET name = $1 WHERE id = $2", "用户" + std::to_string(id), id);
    const int64_t kinds = static_cast<int64_t>(schema::kinds().size());
    // Starters go round the kinds, beginning at a place that depends on the account. With 3 kinds,
    // account 5 and two starters, (5+0-1)%3+1 gives kind 2 and (5+1-1)%3+1 gives kind 3.
    for (int i = 0; i < starter_pets; ++i) spawn(w, id, (id + i - 1) % kinds + 1);
    return id;
  });
}

void PgStore::add_token(int64_t account, const std::string& token_digest) {
  impl_->tx([&](pqxx::work& w) {
    w.exec_params("INSERT INTO tokens(digest, account_id, created_at) VALUES($1, $2, $3)",
                  token_digest, account, now_ms());
  });
}

std::optional<int64_t> PgStore::account_for_token(const std::string& token_digest) {
  return impl_->tx([&](pqxx::work& w) -> std::optional<int64_t> {
    auto res = w.exec_params("SELECT account_id FROM tokens WHERE digest = $1", token_digest);
    if (res.empty()) return std::nullopt;
    return res[0][0].as<int64_t>();
  });
}

std::vector<Pet> PgStore::pets_of(int64_t account) {
  return impl_->tx([account](pqxx::work& w) {
    std::vector<Pet> out;
    for (const auto& r : w.exec_params(select_pets("WHERE owner_id = $1 ORDER BY id"), account))
      out.push_back(read_pet(r));
    return out;
  });
}

std::vector<Pet> PgStore::adoptable() {
  return impl_->tx([](pqxx::work& w) {
    std::vector<Pet> out;
    // One per kind: the oldest unowned pet of each.
    for (const auto& r : w.exec(select_pets(
             "WHERE id IN (SELECT MIN(id) FROM pets WHERE owner_id IS NULL GROUP BY kind_id) "
             "ORDER BY kind_id")))
      out.push_back(read_pet(r));
    return out;
  });
}

std::optional<Pet> PgStore::pet(int64_t id) {
  return impl_->tx([id](pqxx::work& w) -> std::optional<Pet> {
    auto res = w.exec_params(select_pets("WHERE id = $1"), id);
    if (res.empty()) return std::nullopt;
    return read_pet(res[0]);
  });
}

AdoptOutcome PgStore::adopt(int64_t account, int64_t pet, const std::string& device_id) {
  // Owner, device and replacement are written together or not at all. The two refusals and
  // kAlreadyYours return before any write, so the caller has to record the device itself for a pet
  // already owned.
  return impl_->tx([&](pqxx::work& w) {
    // FOR UPDATE: a second adopter waits here and then reads the new owner.
    auto row = w.exec_params("SELECT owner_id, kind_id FROM pets WHERE id = $1 FOR UPDATE", pet);
    if (row.empty()) return AdoptOutcome::kNoSuchPet;
    if (!row[0][0].is_null())
      return row[0][0].as<int64_t>() == account ? AdoptOutcome::kAlreadyYours
                                                : AdoptOutcome::kTaken;
    w.exec_params("UPDATE pets SET owner_id = $1 WHERE id = $2", account, pet);
    upsert_device(w, account, pet, device_id);
    // Puts a new unowned pet of the same kind in the place of the adopted one, so the kind can be
    // adopted again.
    spawn(w, 0, row[0][1].as<int64_t>());
    return AdoptOutcome::kAdopted;
  });
}

void PgStore::record_device(int64_t account, int64_t pet, const std::string& device_id) {
  impl_->tx([&](pqxx::work& w) { upsert_device(w, account, pet, device_id); });
}

void PgStore::set_activity(int64_t pet, const std::string& activity) {
  impl_->tx([&](pqxx::work& w) {
    w.exec_params("UPDATE pets SET activity = $1 WHERE id = $2", activity, pet);
    notify_change(w, impl_->instance, pet);
  });
}

void PgStore::set_effect(int64_t pet, const std::string& mood, const std::string& message,
                         int64_t until_ms) {
  // Mood, line and end time change in one statement, so a reader never sees a new mood with an old
  // end. A second poke simply replaces the first and its end time.
  impl_->tx([&](pqxx::work& w) {
    w.exec_params("UPDATE pets SET mood = $1, message = $2, effect_until = $3 WHERE id = $4", mood,
                  message, until_ms, pet);
    notify_change(w, impl_->instance, pet);
  });
}

std::vector<int64_t> PgStore::end_effects(int64_t now) {
  // An instance that had to wait for a row lock checks the condition again, finds effect_until at
  // 0 and does not get the pet back, so each end is reported by one instance. An effect that ends
  // exactly at now is over.
  return impl_->tx([this, now](pqxx::work& w) {
    // Every instance runs this; the row locks of the UPDATE let one of them end each effect.
    std::vector<int64_t> changed;
    for (const auto& r :
         w.exec_params("UPDATE pets SET mood = 'neutral', message = NULL, effect_until = 0 "
                       "WHERE effect_until > 0 AND effect_until <= $1 RETURNING id",
                       now))
      changed.push_back(r[0].as<int64_t>());
    for (int64_t id : changed) notify_change(w, impl_->instance, id);
    return changed;
  });
}

std::optional<int64_t> PgStore::next_effect_end() {
  return impl_->tx([](pqxx::work& w) -> std::optional<int64_t> {
    // effect_until is 0 for a pet without an effect, so those rows are left out. MIN over no rows
    // still gives one row, holding NULL, which becomes nullopt.
    auto r = w.exec1("SELECT MIN(effect_until) FROM pets WHERE effect_until > 0");
    if (r[0].is_null()) return std::nullopt;
    return r[0].as<int64_t>();
  });
}

void PgStore::log_chat(int64_t pet, int64_t account, const std::string& session_id,
                       const std::vector<ChatLine>& lines) {
  // One transaction, so a question is never stored without its answer. The lines are inserted in
  // the order given, and chat() sorts by id, as their times may be equal.
  impl_->tx([&](pqxx::work& w) {
    for (const auto& line : lines)
      w.exec_params(
          "INSERT INTO chat_log(pet_id, account_id, session_id, role, text, at) "
          "VALUES($1, $2, $3, $4, $5, $6)",
          pet, account, session_id, line.role, line.text, now_ms());
  });
}

std::vector<ChatLine> PgStore::chat(int64_t pet, const std::string& session_id, int limit) {
  return impl_->tx([&](pqxx::work& w) {
    std::vector<ChatLine> out;
    // The inner query takes the newest lines, the outer one puts them back in order: of ids 1 to 5
    // with a limit of 3, the result is 3, 4, 5.
    for (const auto& r : w.exec_params(
             "SELECT role, text FROM (SELECT id, role, text FROM chat_log WHERE pet_id = $1 AND "
             "session_id = $2 ORDER BY id DESC LIMIT $3) latest ORDER BY id",
             pet, session_id, limit))
      out.push_back({r[0].as<std::string>(), r[1].as<std::string>()});
    return out;
  });
}

int64_t PgStore::chat_count(int64_t pet) {
  return impl_->tx([pet](pqxx::work& w) {
    return w.exec_params1("SELECT COUNT(*) FROM chat_log WHERE pet_id = $1", pet)[0].as<int64_t>();
  });
}

void PgStore::open_attempt(const std::string& key, const std::string& nonce, int64_t expires_ms) {
  // Opening a key again replaces its nonce and end time, but only while no account is attached. A
  // finished attempt is left as it is, without an error.
  impl_->tx([&](pqxx::work& w) {
    w.exec_params(
        "INSERT INTO login_attempts(key, nonce, expires_at) VALUES($1, $2, $3) "
        "ON CONFLICT(key) DO UPDATE SET nonce = excluded.nonce, expires_at = excluded.expires_at "
        "WHERE login_attempts.account_id IS NULL",
        key, nonce, expires_ms);
  });
}

std::optional<LoginAttempt> PgStore::attempt(const std::string& key) {
  return impl_->tx([&](pqxx::work& w) -> std::optional<LoginAttempt> {
    auto res = w.exec_params(
        "SELECT nonce, expires_at, account_id, COALESCE(sealed_token, '') FROM login_attempts "
        "WHERE key = $1",
        key);
    if (res.empty()) return std::nullopt;
    LoginAttempt a;
    a.nonce = res[0][0].as<std::string>();
    a.expires_ms = res[0][1].as<int64_t>();
    // An account is present only once the attempt is finished; until then sealed_token is empty.
    if (!res[0][2].is_null()) a.account = res[0][2].as<int64_t>();
    a.sealed_token = res[0][3].as<std::string>();
    return a;
  });
}

bool PgStore::finish_attempt(const std::string& key, int64_t account,
                             const std::string& sealed_token, int64_t now) {
  // Check and change are a single UPDATE, so of two confirmations at the same moment one changes
  // the row and gets true, and the other matches nothing and gets false. An attempt whose end is
  // exactly now no longer counts as open. The nonce is cleared because the page has no more use
  // for it.
  return impl_->tx([&](pqxx::work& w) {
    return w.exec_params(
                "UPDATE login_attempts SET account_id = $1, sealed_token = $2, nonce = '' "
                "WHERE key = $3 AND account_id IS NULL AND expires_at > $4",
                account, sealed_token, key, now)
               .affected_rows() == 1;
  });
}

void PgStore::forget_attempts(int64_t before_ms) {
  impl_->tx([&](pqxx::work& w) {
    // Finished attempts go as well as open ones; only the end time decides.
    w.exec_params("DELETE FROM login_attempts WHERE expires_at < $1", before_ms);
  });
}

bool PgStore::intact() {
  try {
    return impl_->tx([](pqxx::work& w) {
      const int have = w.exec1("SELECT COALESCE(MAX(version), 0) FROM schema_version")[0].as<int>();
      // Asking for the migrations after 0 gives the newest version this program knows. A database
      // that is older or newer is not intact, and neither is one that cannot be reached, since
      // exceptions end in false.
      return have == schema::migrations_after(0, schema::Dialect::kPostgres).to_version;
    });
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace nubo::service
