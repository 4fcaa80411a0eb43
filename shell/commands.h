// The page-call dispatcher of the native commands: toggle_pet_panel, close_pet_panel,
// move_pet_window, quit_app, check_local_server, detect_local_llm.
#pragma once

#include <memory>

#include "app_state.h"
#include "bridge/call.h"
#include "platform/platform.h"

namespace nubo {

// The dispatcher keeps references to both; they outlive it (they live as long as the process).
std::unique_ptr<CommandDispatcher> make_command_dispatcher(Platform& platform, AppState& state);

}  // namespace nubo
