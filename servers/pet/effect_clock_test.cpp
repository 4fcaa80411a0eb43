#include "pet/effect_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace nubo::pet {
namespace {

class NoBackend final : public Backend {
 public:
  Caller authorize(const std::string&, const json&) override { throw mcp::ToolRefusal("no"); }
  std::optional<json> state(const json&) override { return std::nullopt; }
  void set_activity(const json&, const std::string&) override {}
  void set_effect(const json&, const PokeEffect&, int64_t) override {}
  std::vector<std::string> reply(const Caller&, const std::string&, const std::string&) override {
    return {};
  }
};

bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A poke set while the clock is busy ending another must still end on time: the clock looks
// again at once instead of sleeping until the deadline it had before (an hour with none pending).
TEST(EffectClock, ANudgeWhileTheClockIsBusyIsNotLost) {
  mcp::Server mcp({"test", "1", ""});
  NoBackend backend;
  PetTools tools(mcp, backend);
  std::atomic<int> rounds{0};
  std::atomic<bool> hold_first{true};
  std::atomic<int64_t> effect_end{0};  // 0: none pending
  EffectClock clock(tools,
                    [&](int64_t now) -> std::pair<std::vector<json>, std::optional<int64_t>> {
                      ++rounds;
                      while (hold_first)
                        std::this_thread::yield();  // the nudge below lands in this round
                      const int64_t end = effect_end;
                      if (end && now >= end) {
                        effect_end = 0;
                        return {{json(7)}, std::nullopt};
                      }
                      return {{}, end ? std::optional<int64_t>(end) : std::nullopt};
                    });
  ASSERT_TRUE(eventually([&] { return rounds >= 1; }));
  effect_end = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               50;
  clock.nudge();
  hold_first = false;
  EXPECT_TRUE(eventually([&] { return effect_end == 0; }))
      << "the effect set during a round did not end";
  clock.stop();
}

}  // namespace
}  // namespace nubo::pet
