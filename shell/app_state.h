// The shell's one piece of state shared between threads.
#pragma once

#include <atomic>

namespace nubo {

struct AppState {
  // True from the moment a click on the pet decides to show the panel until something hides it.
  std::atomic<bool> panel_visible{false};
};

}  // namespace nubo
