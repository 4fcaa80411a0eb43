#include "platform/gtk/page_bridge.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/gtk/main_thread.h"

namespace nubo::gtk {

namespace {

using nlohmann::json;

// JSON text that is safe to splice into a script: invalid UTF-8 is replaced rather than thrown on.
std::string js_literal(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A page call in flight: the WebKit reply object (kept referenced until answered, released on the
// main thread) and the script context its answer is made in.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  // Called on the main thread.
  void settle(const CallResult& result) {
    if (settled_) return;
    settled_ = true;
    if (result.ok) {
      std::string text = js_literal(result.value);
      JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, result.error.c_str());
    }
  }

  ~PendingReply() {
    // Every call settles, also one whose handler dropped it without an answer.
    if (!settled_)
      webkit_script_message_reply_return_error_message(reply_, "the call ended without an answer");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool settled_ = false;
};

// 128 random bits as hex: the key of one view's top frame.
std::string make_bridge_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("no random bytes for the page bridge");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

// Whether the message carries the view's key, compared in constant time.
bool carries_key(JSCValue* message, const std::string& key) {
  if (!jsc_value_is_object(message)) return false;
  JSCValue* field = jsc_value_object_get_property(message, "key");
  bool same = false;
  if (jsc_value_is_string(field)) {
    gchar* text = jsc_value_to_string(field);
    if (std::strlen(text) == key.size()) {
      unsigned char diff = 0;
      for (std::size_t i = 0; i < key.size(); i++)
        diff |= static_cast<unsigned char>(text[i] ^ key[i]);
      same = diff == 0;
    }
    g_free(text);
  }
  g_object_unref(field);
  return same;
}

struct Bridge {
  MessageHandler on_call;
  std::string key;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  const Bridge& bridge = *static_cast<Bridge*>(data);
  auto pending = std::shared_ptr<PendingReply>(
      new PendingReply(reply, jsc_value_get_context(value)), [](PendingReply* p) {
        // WebKit objects are released on the main thread only.
        post_main([p] { delete p; });
      });
  Reply answer = [pending](CallResult result) {
    post_main([pending, result = std::move(result)] { pending->settle(result); });
  };
  // Frames inside a page see the handler too, but not the key, which only the top frame's own
  // scripts can read: a frame (sandboxed content, or one a fault let in) gets no platform call.
  if (!carries_key(value, bridge.key)) {
    answer(
        CallResult::reject("not allowed: only the page itself may call the bridge, not a frame"));
    return TRUE;
  }
  gchar* text = jsc_value_to_json(value, 0);
  if (!text) {
    answer(CallResult::reject("malformed bridge message: not JSON"));
  } else {
    bridge.on_call(text, std::move(answer));
    g_free(text);
  }
  return TRUE;
}

}  // namespace

void connect_page_bridge(WebKitUserContentManager* content, MessageHandler on_call) {
  auto* bridge = new Bridge{std::move(on_call), make_bridge_key()};
  // Defined before any of the page's scripts runs, in the top frame only, and not writable: the
  // page's bridge library sends it with every call.
  const std::string script = "Object.defineProperty(window, \"__nuboBridgeKey\", {value: \"" +
                             bridge->key + "\", writable: false, configurable: false});";
  WebKitUserScript* key_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, key_script);
  webkit_user_script_unref(key_script);
  g_signal_connect_data(
      content, "script-message-with-reply-received::nubo", G_CALLBACK(on_script_message), bridge,
      [](gpointer data, GClosure*) { delete static_cast<Bridge*>(data); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "nubo", nullptr);
}

void deliver_event(WebKitWebView* view, std::string_view event, const json& payload) {
  const std::string script = "window.__nuboBridgeEvent && window.__nuboBridgeEvent(" +
                             js_literal(json(std::string(event))) + "," + js_literal(payload) + ")";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace nubo::gtk
