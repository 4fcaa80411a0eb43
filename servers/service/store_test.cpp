#include "service/schema.h"
#include "service/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace nubo::service {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("nubo-store-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path file() const { return dir_ / "db"; }
  std::filesystem::path dir_;
};

TEST_F(StoreTest, RefusesADatabaseFileThatIsNotPrivatelyItsOwn) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    const char* suffix;  // which file of the database
    mode_t mode;
    bool foreign_owner;
    const char* error;  // "" when the store opens
  } cases[] = {
      {"writable by all", "", 0666, false, "others can write to the database file "},
      {"writable by the group", "", 0620, false, "others can write to the database file "},
      {"a write-ahead log others can write", "-wal", 0666, false,
       "others can write to the database file "},
      {"another user's file", "", 0600, true, "belongs to another user (uid 65534)"},
      {"another user's shared memory file", "-shm", 0600, true, "belongs to another user"},
      {"ours, readable by others", "", 0644, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign_owner && ::geteuid() != 0) continue;  // giving a file away takes root
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    { SqliteStore first(file()); }  // a real database to plant the file beside
    const std::string planted = file().string() + c.suffix;
    { std::ofstream(planted, std::ios::app); }
    ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);
    if (c.foreign_owner) {
      ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    }
    if (*c.error) {
      try {
        SqliteStore store(file());
        ADD_FAILURE() << "the store opened";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(planted), std::string::npos) << e.what();
      }
    } else {
      SqliteStore store(file());
      EXPECT_EQ(fs::status(planted).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

TEST_F(StoreTest, OnlyOneOfManyConcurrentAdoptersGetsAPet) {
  SqliteStore store(file());
  const int64_t pet = store.adoptable().front().id;
  std::vector<int64_t> accounts;
  for (int i = 0; i < 8; ++i) accounts.push_back(store.create_account(0));
  std::atomic<int> adopted{0}, taken{0};
  std::vector<std::thread> threads;
  for (int64_t a : accounts)
    threads.emplace_back([&, a] {
      auto outcome = store.adopt(a, pet, "device");
      if (outcome == AdoptOutcome::kAdopted) ++adopted;
      if (outcome == AdoptOutcome::kTaken) ++taken;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(adopted, 1);
  EXPECT_EQ(taken, 7);
  // The catalogue offers a fresh pet of the same kind, never the adopted one.
  auto offered = store.adoptable();
  EXPECT_EQ(offered.size(), 4u);
  for (const auto& p : offered) EXPECT_NE(p.id, pet);
}

TEST_F(StoreTest, KeepsEverythingAcrossReopening) {
  int64_t account, pet;
  {
    SqliteStore store(file());
    account = store.create_account(2);
    store.add_token(account, "digest");
    pet = store.pets_of(account).front().id;
    store.set_activity(pet, "talk");
    store.set_effect(pet, "happy", "嘿嘿，好痒～", now_ms() + 60'000);
    store.log_chat(pet, account, "conv",
                   {{"user", "你好'); DROP TABLE pets; --"}, {"pet", "你好呀"}});
  }
  SqliteStore store(file());
  EXPECT_TRUE(store.intact());
  EXPECT_EQ(store.account_for_token("digest"), account);
  EXPECT_EQ(store.pets_of(account).size(), 2u);
  auto p = store.pet(pet);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->activity, "idle");  // nobody is talking after a restart
  EXPECT_EQ(p->mood, "happy");
  EXPECT_EQ(p->message, "嘿嘿，好痒～");
  auto chat = store.chat(pet, "conv", 10);
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(chat[0].text, "你好'); DROP TABLE pets; --");
  EXPECT_EQ(chat[1].role, "pet");
}

TEST_F(StoreTest, EffectsEndWhenDue) {
  SqliteStore store(file());
  const int64_t account = store.create_account(1);
  const int64_t pet = store.pets_of(account).front().id;
  const int64_t now = now_ms();
  store.set_effect(pet, "excited", "哇", now + 1000);
  EXPECT_EQ(store.next_effect_end(), now + 1000);
  EXPECT_TRUE(store.end_effects(now).empty());
  EXPECT_EQ(store.end_effects(now + 1000), std::vector<int64_t>{pet});
  auto p = store.pet(pet);
  EXPECT_EQ(p->mood, "neutral");
  EXPECT_FALSE(p->message);
  EXPECT_FALSE(store.next_effect_end());
}

TEST_F(StoreTest, ASignInAttemptIsConfirmedOnceAndOnlyWhileItLasts) {
  SqliteStore store(file());
  const int64_t account = store.create_account(0);
  const int64_t now = now_ms();
  store.open_attempt("open", "n1", now + 60'000);
  store.open_attempt("over", "n2", now - 1);
  EXPECT_FALSE(store.attempt("unknown"));
  EXPECT_FALSE(store.finish_attempt("unknown", account, "sealed", now));
  EXPECT_FALSE(store.finish_attempt("over", account, "sealed", now));

  // Opened again before anyone confirmed it: a new nonce and a new end.
  store.open_attempt("open", "n3", now + 120'000);
  EXPECT_EQ(store.attempt("open")->nonce, "n3");
  EXPECT_EQ(store.attempt("open")->expires_ms, now + 120'000);

  EXPECT_TRUE(store.finish_attempt("open", account, "sealed", now));
  EXPECT_FALSE(store.finish_attempt("open", account + 1, "other", now));
  auto done = store.attempt("open");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->account, account);
  EXPECT_EQ(done->sealed_token, "sealed");
  EXPECT_EQ(done->nonce, "");
  // A confirmed attempt is not opened again.
  store.open_attempt("open", "n4", now + 1);
  EXPECT_EQ(store.attempt("open")->account, account);

  store.forget_attempts(now);
  EXPECT_FALSE(store.attempt("over"));
  EXPECT_TRUE(store.attempt("open"));
  store.forget_attempts(now + 120'001);
  EXPECT_FALSE(store.attempt("open"));
}

TEST_F(StoreTest, AFileMadeBeforeTheSchemaHadVersionsIsBroughtUpToDateWithItsRecords) {
  // The tables as the first release made them, with one account and its pet.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    const auto first = schema::migrations_after(0, schema::Dialect::kSqlite).statements.front();
    ASSERT_EQ(sqlite3_exec(db, first.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO accounts(id, name, created_at) VALUES(7, '用户7', 0);"
                           "INSERT INTO pet_kinds(id, name, appearance) VALUES(1, '浮灵', '{}');"
                           "INSERT INTO pets(owner_id, kind_id, name, appearance, created_at) "
                           "VALUES(7, 1, '浮灵', '{}', 0);"
                           "INSERT INTO tokens(digest, account_id, created_at) VALUES('d', 7, 0);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  SqliteStore store(file());
  EXPECT_TRUE(store.intact());
  EXPECT_EQ(store.account_for_token("d"), 7);
  EXPECT_EQ(store.pets_of(7).size(), 1u);
  store.open_attempt("k", "n", now_ms() + 1000);
  EXPECT_TRUE(store.attempt("k"));
}

}  // namespace
}  // namespace nubo::service
