// The one clock that ends pokes' moods and lines when they run out, for the pet service and the
// companion alike. Each asks it to look again when it sets an effect; the clock ends what is due,
// tells the pet's subscribers through the pet tools, and sleeps until the next end.
//
// Threads: the clock runs `end_due` and PetTools::changed on a thread of its own; nudge() and
// stop() may be called from any thread. An `end_due` that throws (a busy database) is tried again
// a second later.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pet/pet_tools.h"

namespace nubo::pet {

class EffectClock {
 public:
  // Ends every effect due at `now_ms` (milliseconds since the epoch); answers the pets it changed
  // and when the next pending effect ends, nothing when none is pending.
  using EndDue =
      std::function<std::pair<std::vector<json>, std::optional<int64_t>>(int64_t now_ms)>;

  // Starts the clock's thread; `tools` must outlive the clock.
  EffectClock(PetTools& tools, EndDue end_due);
  ~EffectClock();
  EffectClock(const EffectClock&) = delete;
  EffectClock& operator=(const EffectClock&) = delete;

  // An effect was set (here or, on a shared service, by another instance): look again now.
  void nudge();
  // Ends the thread; idempotent.
  void stop();

 private:
  void run();

  PetTools& tools_;
  EndDue end_due_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool nudged_ = false;
  std::thread thread_;
};

}  // namespace nubo::pet
