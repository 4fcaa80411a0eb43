#include "platform/gtk/page_bridge.h"

#include <memory>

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

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  const MessageHandler& on_call = *static_cast<MessageHandler*>(data);
  auto pending = std::shared_ptr<PendingReply>(
      new PendingReply(reply, jsc_value_get_context(value)), [](PendingReply* p) {
        // WebKit objects are released on the main thread only.
        post_main([p] { delete p; });
      });
  Reply answer = [pending](CallResult result) {
    post_main([pending, result = std::move(result)] { pending->settle(result); });
  };
  gchar* text = jsc_value_to_json(value, 0);
  if (!text) {
    answer(CallResult::reject("malformed bridge message: not JSON"));
  } else {
    on_call(text, std::move(answer));
    g_free(text);
  }
  return TRUE;
}

}  // namespace

void connect_page_bridge(WebKitUserContentManager* content, MessageHandler on_call) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "nubo", nullptr);
  g_signal_connect_data(
      content, "script-message-with-reply-received::nubo", G_CALLBACK(on_script_message),
      new MessageHandler(std::move(on_call)),
      [](gpointer data, GClosure*) { delete static_cast<MessageHandler*>(data); }, GConnectFlags{});
}

void deliver_event(WebKitWebView* view, std::string_view event, const json& payload) {
  const std::string script = "window.__nuboBridgeEvent && window.__nuboBridgeEvent(" +
                             js_literal(json(std::string(event))) + "," + js_literal(payload) + ")";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace nubo::gtk
