// The desktop shell as the start-up code sees it: the platform (windows, main-thread dispatch,
// async runtime, exit), the window queries and event delivery the bridge needs, the registrations
// of start-up, and the event loop. No toolkit type appears here; platform/gtk/ implements it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app_icon.h"
#include "bridge/call.h"
#include "bridge/router.h"
#include "platform/platform.h"
#include "platform/window_queries.h"
#include "window_table.h"

namespace nubo {

// The static configuration: identity, icon, window table. Materialised once at start-up.
struct StaticConfig {
  std::string_view product_name;
  std::string_view version;
  std::string_view description;
  std::string_view app_id;
  const AppIcon* icon = nullptr;
  std::span<const WindowSpec> windows;
};

using WindowListener = std::function<void(std::string_view label, WindowEvent& event)>;
// Returns an error text, or nothing on success.
using SetupHook = std::function<std::optional<std::string>()>;
using OpenInBrowser = std::function<void(const std::string& url)>;

class Shell : public Platform, public WindowQueries, public EventSink {
 public:
  // The per-user data folder of the application (created on first use by whoever writes there).
  virtual std::string data_folder(std::string_view app_id) const = 0;

  // Registrations, before build(). The referenced objects live as long as the process.
  virtual void register_services(ServiceBackend* services, OpenInBrowser open_in_browser) = 0;
  virtual void register_dispatcher(CommandDispatcher& dispatcher) = 0;
  virtual void register_window_listener(WindowListener listener) = 0;
  virtual void register_setup_hook(SetupHook hook) = 0;

  // Builds the shell from the static configuration: toolkit, web context, page server, icon.
  // Returns the cause when it cannot be built.
  virtual std::optional<std::string> build(const StaticConfig& config) = 0;

  // Runs the event loop on the calling (main) thread. As the loop starts the windows of the table
  // are created in order and then the setup hook runs; a failing hook ends the process with a
  // fatal error. Returns the code of the exit request once the loop has ended and the windows are
  // released.
  virtual int run() = 0;

  // The accessory activation policy: no taskbar or pager entry, no application menu. Main thread.
  virtual void set_accessory_policy() = 0;
};

std::unique_ptr<Shell> make_shell();

}  // namespace nubo
