#include "app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app_icon.h"
#include "bridge/router.h"
#include "commands.h"
#include "instance_lock.h"
#include "platform/platform.h"
#include "screen_state.h"
#include "system/service_handlers.h"
#include "tray.h"
#include "window_table.h"

namespace nubo {

namespace {

[[noreturn]] void fatal(int status, const std::string& text) {
  std::fprintf(stderr, "nubo: %s\n", text.c_str());
  std::exit(status);
}

StaticConfig materialise_static_config() {
  return StaticConfig{
      .product_name = "nubo",
      .version = "0.1.0",
      .description = "nubo desktop pet",
      .app_id = NUBO_APP_ID,
      .icon = &app_icon(),
      .windows = window_table(),
  };
}

// Materialises the static configuration on a thread with an 8 MiB stack and waits for it.
bool static_config_on_big_stack(StaticConfig& out) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        *static_cast<StaticConfig*>(p) = materialise_static_config();
        return nullptr;
      },
      &out);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  return pthread_join(thread, nullptr) == 0;
}

}  // namespace

void run() {
  // 1-2. One copy per machine. Whatever keeps us from the port, this copy ends silently; the
  // socket stays open (and never accepted on) until the process ends.
  if (acquire_instance_lock() < 0) std::exit(0);

  // 3. Shared state, before anything else is registered.
  static AppState state;

  // 4. Platform services: URL opener, key-value store, HTTP request proxy (with the secret
  // store, all behind one handler the bridge routes to).
  std::unique_ptr<Shell> shell = make_shell();
  static PlatformServices services(shell->data_folder(NUBO_APP_ID), NUBO_SERVICE_ORIGIN);
  shell->register_link_opener([](const std::string& url) {
    // Links clicked in the pages open in the user's browser, through the opener's own checks.
    try {
      services.opener().open(url);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "nubo: cannot open a link in the browser: %s\n", e.what());
    }
  });

  // 5. Page-call dispatcher and the bridge's router, window-event listener, setup hook. The
  // logic decides; the shell only hands over page calls and window events and carries out.
  static std::unique_ptr<CommandDispatcher> dispatcher = make_command_dispatcher(*shell, state);
  Shell& platform = *shell;
  static BridgeRouter router(*dispatcher, platform, platform, platform, &services);
  shell->register_page_call_handler(
      [](std::optional<std::string_view> label, std::string_view message_json, Reply reply) {
        router.route_text(label, message_json, std::move(reply));
      });
  shell->register_window_listener([&platform](std::string_view label, WindowEvent& event) {
    on_window_event(platform, platform, state, label, event);
  });
  static ScreenState screen;
  shell->register_screen_listener(
      [&platform](ScreenCover cover, bool on) { on_screen_cover(platform, screen, cover, on); });
  shell->register_setup_hook([&platform]() -> std::optional<std::string> {
    platform.set_accessory_policy();
    return setup_tray(platform, [&platform] { open_panel(platform, platform, state); });
  });

  // 6. Static configuration.
  StaticConfig config;
  if (!static_config_on_big_stack(config))
    fatal(101, "cannot materialise the static configuration");

  // 7. Build the shell.
  if (auto error = shell->build(config)) fatal(1, "cannot start the shell: " + *error);

  // 8. The event loop, until an exit request.
  const int code = shell->run();
  std::exit(code);
}

}  // namespace nubo
