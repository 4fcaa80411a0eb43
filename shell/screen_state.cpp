/*
 * Keeps a lock flag and a blank flag, and delivers an event only when setting one flips the
 * combined answer.
 */
#include "screen_state.h"

#include "window_table.h"

namespace nubo {

bool ScreenState::set(ScreenCover cover, bool on) {
  const bool before = unseen();
  (cover == ScreenCover::Lock ? locked_ : blanked_) = on;
  return unseen() != before;
}

void on_screen_cover(EventSink& pages, ScreenState& state, ScreenCover cover, bool on) {
  if (state.set(cover, on))
    pages.deliver(kPetLabel, kScreenUnseenEvent, {{"unseen", state.unseen()}});
}

}  // namespace nubo
