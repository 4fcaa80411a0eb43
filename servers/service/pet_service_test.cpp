/*
 * Runs the service behind a real loopback server on a SQLite store in a temporary directory, and
 * checks chats and sign-in from the client's side. The fixture's responder blocks until the test
 * releases it, so a test can look at the pet while answers are pending. The usual order is to
 * start chat() on its own thread, wait until the responder has been entered, release it, and then
 * read the future.
 */
#include "service/pet_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "common/sha256.h"
#include "mcp/test_support.h"
#include "service/sqlite_store.h"

namespace nubo::service {

using common::sha256_hex;
namespace {

using mcp::json;

// The service's tools on a loopback port, with a responder the test holds until it lets go.
class PetServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("nubo-pet-service-test-" + std::to_string(::getpid()));
    // A run that was cut short may have left a directory with the same process id.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    store_ = std::make_unique<SqliteStore>(dir_ / "db");
    account_ = store_->create_account(1);
    // create_account(1) gives the account one starter pet, so front() is there.
    pet_ = store_->pets_of(account_).front().id;
    // The service looks tokens up by digest, so the store gets the digest and the clients send the
    // plain text.
    store_->add_token(account_, sha256_hex("the-token"));

    mcp_ = std::make_unique<mcp::Server>(mcp::ServerInfo{"test", "1", ""});
    ServiceOptions options;
    options.responder = [this](const Pet& pet, const std::string& message,
                               const std::vector<ChatLine>&) {
      // The wait gives up the mutex, so several calls can be held here at once. waiting_ counts
      // all entries so far and never goes down; released_ holds the permits, and each call uses up
      // one.
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ > 0; });
      --released_;
      if (message == "boom") throw std::runtime_error("no model");
      return std::vector<std::string>{pet.name + "：", message};
    };
    service_ = std::make_unique<PetService>(*store_, *mcp_, options);
    mcp_->mount(served_.http());
    port_ = served_.start();
  }

  void TearDown() override {
    // A test that failed early may have left responders waiting. They need permits before the
    // server is stopped, or their requests would never end.
    release(100);
    served_.stop();
    // Null after the sign-in test, which destroys the service itself.
    if (service_) service_->stop();
    std::filesystem::remove_all(dir_);
  }

  void wait_for_responders(int n) {
    std::unique_lock lock(mu_);
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; }));
  }
  void release(int n) {
    std::lock_guard lock(mu_);
    released_ += n;
    cv_.notify_all();
  }

  std::future<std::vector<json>> chat(const std::string& sid, const std::string& message) {
    // sid and message are captured by value because the thread may outlive the caller's arguments.
    return std::async(std::launch::async, [this, sid, message] {
      return client().call(
          sid, "pet_chat",
          {{"token", "the-token"}, {"pet_id", pet_}, {"session_id", "c"}, {"message", message}});
    });
  }

  mcp::testing::RawClient client() const { return mcp::testing::RawClient(port_); }
  std::string activity() { return store_->pet(pet_)->activity; }

  std::filesystem::path dir_;
  // service_ holds references to the store and the MCP server, so it is declared after both and
  // destroyed before them.
  std::unique_ptr<Store> store_;
  std::unique_ptr<mcp::Server> mcp_;
  std::unique_ptr<PetService> service_;
  mcp::testing::Served served_;
  int port_ = 0;
  int64_t account_ = 0, pet_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0, released_ = 0;
};

TEST_F(PetServiceTest, TheSwappedResponderAnswersAndThePetTalksUntilTheLastChatIsOver) {
  const std::string sid = client().initialize();
  auto first = chat(sid, "一");
  auto second = chat(sid, "二");
  // Both chats must be inside the responder before one is released, or the pet could turn idle
  // between them.
  wait_for_responders(2);
  EXPECT_EQ(activity(), "talk");
  release(1);
  // One answer is out; the other chat is still being answered.
  auto ready = [](auto& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Which chat takes the single permit is open, so the loop waits for either and the next check
  // wants exactly one.
  while (!ready(first) && !ready(second) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(ready(first), ready(second));
  EXPECT_EQ(activity(), "talk");
  release(1);
  auto a = first.get(), b = second.get();
  EXPECT_EQ(activity(), "idle");

  // a belongs to the first chat whichever finished first, so its text is known.
  const json result = a.back()["result"];
  const std::string name = store_->pet(pet_)->name;
  EXPECT_EQ(result["content"], json::array({{{"type", "text"}, {"text", name + "："}},
                                            {{"type", "text"}, {"text", "一"}}}));
  EXPECT_EQ(result["structuredContent"]["messages"], result["content"]);
  // Two chats of two lines each, the user's and the pet's.
  EXPECT_EQ(store_->chat(pet_, "c", 10).size(), 4u);
}

TEST_F(PetServiceTest, AFailingResponderGivesAReplyInCharacterAndLeavesThePetIdle) {
  const std::string sid = client().initialize();
  auto r = chat(sid, "boom");
  wait_for_responders(1);
  release(1);
  const json result = r.get().back()["result"];
  // reply() catches the responder's exception, so the client sees an ordinary answer and not a
  // tool error.
  EXPECT_FALSE(result.contains("isError"));
  EXPECT_NE(result["content"][0]["text"].get<std::string>().find("走神"), std::string::npos);
  EXPECT_EQ(activity(), "idle");
}

TEST_F(PetServiceTest, ASignInLeavesNeitherItsCodeNorItsTokenReadableInTheDatabase) {
  const std::string sid = client().initialize();
  auto text_of = [](const std::vector<json>& messages) {
    return json::parse(messages.back()["result"]["content"][0]["text"].get<std::string>());
  };
  const std::string scene =
      text_of(client().call(sid, "auth_qr_create", json::object()))["scene_id"];
  const LoginPageView page = service_->login_page(LoginKind::kQr, scene);
  ASSERT_EQ(page.state, LoginPageView::State::kOpen);
  ASSERT_TRUE(service_->confirm_login(LoginKind::kQr, scene, page.nonce, "new_one"));
  // An attempt can be completed once; the same nonce and choice get nullopt afterwards.
  EXPECT_FALSE(service_->confirm_login(LoginKind::kQr, scene, page.nonce, "new_one"));

  // Every poll until the attempt is forgotten hands out the same token, and it works.
  const json first = text_of(client().call(sid, "auth_qr_poll", {{"scene_id", scene}}));
  const json again = text_of(client().call(sid, "auth_qr_poll", {{"scene_id", scene}}));
  ASSERT_EQ(first["status"], "ok");
  const std::string token = first["token"];
  EXPECT_EQ(again["token"], token);
  EXPECT_EQ(token.size(), 64u);
  const int64_t pet = first["pets"][0]["id"];
  auto selected =
      client().call(sid, "pet_select", {{"token", token}, {"pet_id", pet}, {"device_id", "d"}});
  EXPECT_FALSE(selected.back()["result"].contains("isError"));

  // Everything on disk, the journal included.
  served_.stop();
  // The service goes before the store it refers to, and the store is closed before its files are
  // read.
  service_->stop();
  service_.reset();
  store_.reset();
  std::string bytes;
  for (const auto& f : std::filesystem::directory_iterator(dir_)) {
    std::ifstream in(f.path(), std::ios::binary);
    bytes += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(bytes.find(token), std::string::npos);
  EXPECT_EQ(bytes.find(scene), std::string::npos);
  // The digest has to be there: this shows that the search reads the right files and that the two
  // misses above mean something.
  EXPECT_NE(bytes.find(sha256_hex(token)), std::string::npos);
}

}  // namespace
}  // namespace nubo::service
