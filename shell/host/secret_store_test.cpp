#include "host/secret_store.h"

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "host/testing/temp_dir.h"

namespace nubo {
namespace {

using testing::read_text;
using testing::TempDir;

// A keyring that can be switched off, as a session without a Secret Service would be.
struct FakeKeyringState {
  std::map<std::string, std::string> items;
  bool down = false;
  bool timing_out = false;  // there, but its calls time out on the bus
  bool refusing = false;    // there, but answers with an error (unlock refused)
};

class FakeKeyring final : public Keyring {
 public:
  explicit FakeKeyring(std::shared_ptr<FakeKeyringState> s) : s_(std::move(s)) {}
  std::optional<std::string> lookup(const std::string& key) override {
    up();
    auto it = s_->items.find(key);
    return it == s_->items.end() ? std::nullopt : std::optional(it->second);
  }
  void store(const std::string& key, const std::string& value) override {
    up();
    s_->items[key] = value;
  }
  void clear(const std::string& key) override {
    up();
    s_->items.erase(key);
  }

 private:
  void up() {
    if (s_->down) throw KeyringError("The name org.freedesktop.secrets was not provided");
    if (s_->timing_out) throw KeyringNotAnswering("Did not receive a reply");
    if (s_->refusing) throw KeyringRefused("Cannot unlock the collection: dismissed");
  }
  std::shared_ptr<FakeKeyringState> s_;
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(SecretStore, FileFallbackIsPrivateAndRoundTrips) {
  TempDir tmp;
  const auto file = tmp / "data" / ".secrets.json";
  const mode_t old_umask = umask(0);  // the file must not depend on a careful umask
  {
    SecretStore store(nullptr, file);
    EXPECT_EQ(store.get("token"), std::nullopt);
    store.set("token", "t-123");
    store.set("other", "o");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(tmp / "data"), 0700u);
  }
  umask(old_umask);
  SecretStore again(nullptr, file);
  EXPECT_EQ(again.get("token"), "t-123");
  chmod(file.c_str(), 0644);
  EXPECT_EQ(again.get("other"), "o");
  EXPECT_EQ(mode_of(file), 0600u) << "a widened file is narrowed again";
  again.remove("token");
  again.remove("other");
  EXPECT_EQ(again.get("token"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file)) << "an empty secret file is removed";
}

TEST(SecretStore, UsesTheKeyringWhenItAnswers) {
  TempDir tmp;
  auto ring = std::make_shared<FakeKeyringState>();
  SecretStore store(std::make_unique<FakeKeyring>(ring), tmp / ".secrets.json");
  store.set("token", "t-1");
  EXPECT_EQ(ring->items["token"], "t-1");
  EXPECT_EQ(store.get("token"), "t-1");
  EXPECT_FALSE(std::filesystem::exists(tmp / ".secrets.json"));
  store.remove("token");
  EXPECT_TRUE(ring->items.empty());
}

// The keyring holds an old token and has just gone away.
class KeyringOutage : public ::testing::Test {
 protected:
  KeyringOutage() {
    ring->items["token"] = "old";
    ring->down = true;
  }
  SecretStore store() { return SecretStore(std::make_unique<FakeKeyring>(ring), file); }

  TempDir tmp;
  std::filesystem::path file = tmp / ".secrets.json";
  std::shared_ptr<FakeKeyringState> ring = std::make_shared<FakeKeyringState>();
};

TEST_F(KeyringOutage, SecretsGoToTheFileAndMoveOverWhenTheKeyringReturns) {
  {
    SecretStore during = store();
    during.set("token", "new");
    EXPECT_EQ(during.get("token"), "new");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_NE(read_text(file).find("new"), std::string::npos);
  }
  ring->down = false;
  SecretStore later = store();
  EXPECT_EQ(later.get("token"), "new") << "the file's value is newer than the keyring's";
  EXPECT_EQ(ring->items["token"], "new");
  EXPECT_FALSE(std::filesystem::exists(file)) << "no clear copy stays behind once moved";
}

TEST_F(KeyringOutage, ADeletionIsNotUndoneByTheKeyringsOldCopy) {
  {
    SecretStore during = store();
    during.remove("token");
    EXPECT_EQ(during.get("token"), std::nullopt);
  }
  ring->down = false;
  SecretStore later = store();
  EXPECT_EQ(later.get("token"), std::nullopt);
  EXPECT_TRUE(ring->items.empty()) << "the deletion reaches the keyring";
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(SecretStore, AKeyringThatAnswersWithAnErrorIsNotAnEmptyOne) {
  TempDir tmp;
  auto ring = std::make_shared<FakeKeyringState>();
  ring->items["token"] = "t-1";
  ring->refusing = true;
  SecretStore store(std::make_unique<FakeKeyring>(ring), tmp / ".secrets.json");
  EXPECT_THROW(store.get("token"), KeyringRefused);
  // Not written off: the next get asks it again and gets the token once it answers.
  ring->refusing = false;
  EXPECT_EQ(store.get("token"), "t-1");
  // A keyring that answers and holds nothing is the only empty answer.
  ring->items.clear();
  EXPECT_EQ(store.get("token"), std::nullopt);
}

// A keyring whose lookups wait until released, as one waiting on an unlock prompt does.
class GatedKeyring final : public Keyring {
 public:
  explicit GatedKeyring(std::shared_future<void> go, std::atomic<int>& lookups)
      : go_(std::move(go)), lookups_(lookups) {}
  std::optional<std::string> lookup(const std::string&) override {
    ++lookups_;
    go_.wait();
    return "from-keyring";
  }
  void store(const std::string&, const std::string&) override {}
  void clear(const std::string&) override {}

 private:
  std::shared_future<void> go_;
  std::atomic<int>& lookups_;
};

TEST(SecretStore, AKeyringThatDoesNotAnswerIsNotAnAbsentSecret) {
  TempDir tmp;
  std::promise<void> go;
  std::atomic<int> lookups{0};
  SecretStore store(std::make_unique<GatedKeyring>(go.get_future().share(), lookups),
                    tmp / ".secrets.json", std::chrono::milliseconds(50));
  // Each get gives up after its short wait, and they all wait on the one lookup under way.
  for (int i = 0; i < 3; ++i) EXPECT_THROW(store.get("token"), KeyringNotAnswering) << i;
  EXPECT_EQ(lookups.load(), 1);
  go.set_value();
  EXPECT_EQ(store.get("token"), "from-keyring") << "the late answer is the next get's";
  EXPECT_EQ(store.get("token"), "from-keyring");
  EXPECT_EQ(lookups.load(), 2) << "a finished lookup is not reused";
}

TEST_F(KeyringOutage, AKeyringTimingOutIsNotWrittenOff) {
  SecretStore s(std::make_unique<FakeKeyring>(ring), file);
  ring->down = false;
  ring->timing_out = true;
  EXPECT_THROW(s.get("token"), KeyringNotAnswering);
  ring->timing_out = false;
  EXPECT_EQ(s.get("token"), "old") << "asked again at once, not skipped for a while";
}

TEST(SecretStore, TheSecretServiceEitherAnswersOrFailsCleanly) {
  // Test machines rarely run a keyring daemon; then the call must fail with a KeyringError (which
  // sends SecretStore to its file), not hang or crash. Where one runs, the item round-trips.
  auto keyring = make_secret_service_keyring("com.example.nubo.test");
  const std::string key = "probe-" + std::to_string(getpid());
  try {
    EXPECT_EQ(keyring->lookup(key), std::nullopt);
    keyring->store(key, "v");
    EXPECT_EQ(keyring->lookup(key), "v");
    keyring->clear(key);
    EXPECT_EQ(keyring->lookup(key), std::nullopt);
  } catch (const KeyringError& e) {
    EXPECT_STRNE(e.what(), "");
  }
}

}  // namespace
}  // namespace nubo
