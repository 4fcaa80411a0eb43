#include "commands.h"

namespace nubo {
namespace {

class Dispatcher final : public CommandDispatcher {
 public:
  Dispatcher(Platform& platform, AppState& state) : platform_(platform), state_(state) {}
  bool dispatch(std::string_view, const nlohmann::json&, Reply) override { return false; }

 private:
  [[maybe_unused]] Platform& platform_;
  [[maybe_unused]] AppState& state_;
};

}  // namespace

std::unique_ptr<CommandDispatcher> make_command_dispatcher(Platform& platform, AppState& state) {
  return std::make_unique<Dispatcher>(platform, state);
}

}  // namespace nubo
