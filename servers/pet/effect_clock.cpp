#include "pet/effect_clock.h"

#include <chrono>
#include <exception>

namespace nubo::pet {

namespace {

using Clock = std::chrono::system_clock;

int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

EffectClock::EffectClock(PetTools& tools, EndDue end_due)
    : tools_(tools), end_due_(std::move(end_due)), thread_([this] { run(); }) {}

EffectClock::~EffectClock() { stop(); }

void EffectClock::nudge() {
  {
    std::lock_guard lock(mu_);
    nudged_ = true;
  }
  cv_.notify_all();
}

void EffectClock::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EffectClock::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // A nudge that arrives while the lock is let go below is kept, not lost: the effect it
    // announces is looked at in the next round instead of after the previous deadline.
    nudged_ = false;
    lock.unlock();
    std::vector<json> changed;
    std::optional<int64_t> next;
    try {
      std::tie(changed, next) = end_due_(epoch_ms());
    } catch (const std::exception&) {
      next = epoch_ms() + 1000;
    }
    for (const json& pet : changed) tools_.changed(pet);
    lock.lock();
    const auto deadline = next ? Clock::time_point(std::chrono::milliseconds(*next))
                               : Clock::now() + std::chrono::hours(1);
    cv_.wait_until(lock, deadline, [this] { return stopping_ || nudged_; });
  }
}

}  // namespace nubo::pet
