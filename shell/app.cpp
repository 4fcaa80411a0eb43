#include "app.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app_icon.h"
#include "bridge/router.h"
#include "commands.h"
#include "host/host_calls.h"
#include "instance_lock.h"
#include "nubo/version.h"
#include "platform/platform.h"
#include "private_files.h"
#include "screen_state.h"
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
      .version = NUBO_VERSION,
      .description = "nubo desktop pet",
      .app_id = NUBO_APP_ID,
      .icon = &app_icon(),
      .windows = window_table(),
  };
}

// Materialises the static configuration on a thread of its own with an 8 MiB stack and waits for
// it. The icons are drawn and the tables built in code, which needs more stack than a secondary
// thread is given on every platform (512 KiB on macOS); a thread of a known size makes that the
// same everywhere, and waiting at once keeps start-up single-threaded.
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
  // Everything the program and its web views write (web storage with the chat history, the
  // key-value store, the device identity, the lock) is this user's alone, whatever umask the
  // session hands down.
  keep_files_private();

  // One copy per user. Whatever keeps us from the lock, this copy ends silently: the copy that
  // holds it is the pet the user already sees; the lock stays held until the process ends. The
  // loopback port is machine-wide, so it only marks a running copy: another account's copy or any
  // other program on it must not stop this user's.
  if (acquire_instance_lock(user_runtime_folder()) < 0) std::exit(0);
  hold_instance_port();

  // Everything registered below refers to these for the life of the process, so they are static.
  static AppState state;

  std::unique_ptr<Shell> shell = make_shell();
  make_private_folder(shell->data_folder(NUBO_APP_ID));
  static HostCalls host_calls(shell->data_folder(NUBO_APP_ID), NUBO_SERVICE_ORIGIN);
  shell->register_link_opener([](const std::string& url) {
    // Links clicked in the pages open in the user's browser, through the opener's own checks.
    try {
      host_calls.opener().open(url);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "nubo: cannot open a link in the browser: %s\n", e.what());
    }
  });

  // The logic decides; the shell only hands over page calls and window events and carries out.
  static std::unique_ptr<CommandDispatcher> dispatcher = make_command_dispatcher(*shell, state);
  Shell& platform = *shell;
  static BridgeRouter router(*dispatcher, platform, platform, platform, &host_calls);
  shell->register_page_call_handler(
      [](std::optional<std::string_view> label, std::string_view message_json, Reply reply) {
        router.route_text(label, message_json, std::move(reply));
      });
  shell->register_window_listener([&platform](std::string_view label, WindowEvent& event) {
    // A page that goes leaves its requests behind: nobody would read or cancel their answers.
    if (event.kind == WindowEvent::Kind::NewPage) host_calls.cancel_requests_of(label);
    on_window_event(platform, platform, state, label, event);
  });
  static ScreenState screen;
  shell->register_screen_listener(
      [&platform](ScreenCover cover, bool on) { on_screen_cover(platform, screen, cover, on); });
  shell->register_setup_hook([&platform]() -> std::optional<std::string> {
    platform.set_accessory_policy();
    return setup_tray(platform, [&platform] { open_panel(platform, platform, state); });
  });

  StaticConfig config;
  if (!static_config_on_big_stack(config))
    fatal(101, "cannot materialise the static configuration");

  if (auto error = shell->build(config)) fatal(1, "cannot start the shell: " + *error);

  const int code = shell->run();
  std::exit(code);
}

}  // namespace nubo
