// Whether anyone can see the screen, from what the session reports: nobody can while the session
// is locked or the screen saver has blanked it. The pet page is told, and draws no frames until
// someone can again (the same rule as for a hidden window).
//
// Threads: main thread. Failures: none.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace nubo {

// Delivered to the pet page with {"unseen": bool} each time the answer changes.
inline constexpr std::string_view kScreenUnseenEvent = "screen-unseen";

class ScreenState {
 public:
  // Records one cover coming or going; true when that changed whether the screen is unseen.
  bool set(ScreenCover cover, bool on);
  bool unseen() const { return locked_ || blanked_; }

 private:
  bool locked_ = false;
  bool blanked_ = false;
};

// The screen listener registered at start-up.
void on_screen_cover(EventSink& pages, ScreenState& state, ScreenCover cover, bool on);

}  // namespace nubo
