#include "service/pg_store.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <pqxx/pqxx>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace nubo::service {
namespace {

TEST(StoreWhere, APasswordNeverShowsInWhatIsPrinted) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://nubo:secret@db.example/pets", "postgresql://nubo:***@db.example/pets"},
      {"postgres://nubo@db.example/pets", "postgres://nubo@db.example/pets"},
      {"postgresql:///pets?host=/run/pg&password=secret", "postgresql:///pets"},
      {"postgresql://a:b@c/d?sslmode=require", "postgresql://a:***@c/d"},
      {"sqlite:/home/u/db", "sqlite:/home/u/db"},
  };
  for (const auto& [uri, shown] : cases) EXPECT_EQ(redacted(uri), shown) << uri;
  EXPECT_TRUE(is_postgres_uri("postgres://x"));
  EXPECT_FALSE(is_postgres_uri("sqlite:postgresql://x"));
}

TEST(PgStoreStart, ADatabaseThatCannotBeReachedIsAClearErrorWithoutThePassword) {
  try {
    PgStore store("postgresql://nubo:secret@/nubo?host=/nonexistent-nubo-socket-dir", 2);
    FAIL() << "opened a database that does not exist";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("cannot reach the database postgresql://nubo:***@/nubo"), std::string::npos)
        << what;
    EXPECT_EQ(what.find("secret"), std::string::npos) << what;
  }
}

// On the cluster the ctest fixture started (tests/shared-service/pg-cluster.sh): each test gets a
// database of its own. Skipped when the suite runs without one.
class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* state = std::getenv("NUBO_TEST_PG_STATE");
    if (!state) GTEST_SKIP() << "no PostgreSQL cluster (NUBO_TEST_PG_STATE)";
    std::ifstream in(state);
    std::getline(in, socket_dir_);
    name_ = "unit_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    admin([&](pqxx::nontransaction& w) {
      w.exec("DROP DATABASE IF EXISTS " + w.quote_name(name_));
      w.exec("CREATE DATABASE " + w.quote_name(name_));
    });
  }

  std::string uri(const std::string& db) const {
    return "postgresql:///" + db + "?host=" + socket_dir_ + "&user=nubo";
  }
  std::string uri() const { return uri(name_); }

  template <typename F>
  void admin(F&& body) {
    pqxx::connection c(uri("postgres"));
    pqxx::nontransaction w(c);
    body(w);
  }

  std::string socket_dir_, name_;
};

// Collects what follow_changes hears.
struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> pets;
  std::function<void(int64_t)> sink() {
    return [this](int64_t pet) {
      std::lock_guard lock(mu);
      pets.push_back(pet);
      cv.notify_all();
    };
  }
  // Waits until `pet` was heard; answers everything heard so far.
  std::vector<int64_t> until(int64_t pet) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10),
                [&] { return std::find(pets.begin(), pets.end(), pet) != pets.end(); });
    return pets;
  }
};

TEST_F(PgStoreTest, AnInstanceHearsTheOthersChangesOnceInCommitOrderAndNotItsOwn) {
  PgStore one(uri(), 2), two(uri(), 2);
  Heard by_one, by_two;
  one.follow_changes(by_one.sink());
  two.follow_changes(by_two.sink());
  const int64_t account = one.create_account(2);
  const auto pets = one.pets_of(account);
  const int64_t p = pets[0].id, q = pets[1].id;
  const int64_t last = one.pets_of(one.create_account(1)).front().id;
  const int64_t now = now_ms();
  one.set_effect(p, "happy", "嘿嘿", now + 60'000);
  one.set_activity(q, "talk");
  one.set_activity(p, "idle");
  one.set_effect(q, "excited", "哇", now - 1);
  EXPECT_EQ(two.end_effects(now), std::vector<int64_t>{q});  // ended by the other instance
  EXPECT_TRUE(one.end_effects(now).empty());                 // and only once
  one.set_activity(last, "talk");
  // Everything before the last change arrived before it.
  EXPECT_EQ(by_two.until(last), (std::vector<int64_t>{p, q, p, q, last}));
  // `one` heard the change `two` made, and none of its own.
  EXPECT_EQ(by_one.until(q), std::vector<int64_t>{q});
  EXPECT_EQ(two.pet(q)->mood, "neutral");
}

TEST_F(PgStoreTest, OnlyOneOfManyAdoptersOnTwoInstancesGetsAPet) {
  PgStore one(uri(), 4), two(uri(), 4);
  const int64_t pet = one.adoptable().front().id;
  std::vector<int64_t> accounts;
  for (int i = 0; i < 8; ++i) accounts.push_back((i % 2 ? one : two).create_account(0));
  std::atomic<int> adopted{0}, taken{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < accounts.size(); ++i)
    threads.emplace_back([&, i] {
      auto outcome = (i % 2 ? one : two).adopt(accounts[i], pet, "device");
      if (outcome == AdoptOutcome::kAdopted) ++adopted;
      if (outcome == AdoptOutcome::kTaken) ++taken;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(adopted, 1);
  EXPECT_EQ(taken, 7);
  // The catalogue holds one fresh pet of each kind, whichever instance filled it.
  auto offered = two.adoptable();
  EXPECT_EQ(offered.size(), 4u);
  for (const auto& p : offered) EXPECT_NE(p.id, pet);
}

TEST_F(PgStoreTest, ALostConnectionIsAnErrorForOneCallAndTheNextCallConnectsAgain) {
  PgStore store(uri(), 1);
  const int64_t account = store.create_account(1);
  admin([&](pqxx::nontransaction& w) {
    w.exec_params(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> "
        "pg_backend_pid()",
        name_);
  });
  EXPECT_THROW(store.pets_of(account), StoreUnavailable);
  EXPECT_EQ(store.pets_of(account).size(), 1u);
  EXPECT_TRUE(store.intact());
}

TEST_F(PgStoreTest, AfterLosingItsLinkToTheOthersAnInstanceCountsEveryPetAsChanged) {
  PgStore store(uri(), 1);
  Heard heard;
  store.follow_changes(heard.sink());
  admin([&](pqxx::nontransaction& w) {
    w.exec_params(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> "
        "pg_backend_pid()",
        name_);
  });
  EXPECT_EQ(heard.until(kAnyPet), std::vector<int64_t>{kAnyPet});
}

TEST_F(PgStoreTest, InstancesStartingTogetherMigrateOnceAndFillTheCatalogueOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      try {
        PgStore store(uri(), 1);
      } catch (const std::exception&) {
        ++failed;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  PgStore store(uri(), 1);
  EXPECT_TRUE(store.intact());
  EXPECT_EQ(store.adoptable().size(), 4u);
  pqxx::connection c(uri());
  pqxx::work w(c);
  EXPECT_EQ(w.exec1("SELECT COUNT(*) FROM pets WHERE owner_id IS NULL")[0].as<int64_t>(), 4);
  EXPECT_EQ(w.exec1("SELECT COUNT(*) FROM schema_version")[0].as<int64_t>(), 1);
}

}  // namespace
}  // namespace nubo::service
