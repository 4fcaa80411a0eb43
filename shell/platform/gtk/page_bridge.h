// The native end of the page bridge in WebKitGTK: page calls arrive as "nubo" script messages
// with a reply, events leave as a script run in the page. Main thread only, except the answer
// of a call, which may be given from any thread (it is carried to the main thread). Every call
// is answered exactly once: a call whose handler drops it without an answer is rejected.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "call_result.h"

namespace nubo::gtk {

// Handles one page call of a view: the message's JSON text, and where its answer goes.
using MessageHandler = std::function<void(std::string_view message_json, Reply reply)>;

// Registers the "nubo" message handler on a view's content manager (each view has its own, so a
// message tells which view sent it) and hands every message to `on_call`, which is kept for as
// long as the content manager lives. Only the view's top frame may call: it alone is given the
// view's random key (window.__nuboBridgeKey), and a message without it (from a frame inside the
// page) is rejected here, as is a message that is not JSON.
void connect_page_bridge(WebKitUserContentManager* content, MessageHandler on_call);

// Runs the pages' event hook with this event in `view`; a page without the hook ignores it.
void deliver_event(WebKitWebView* view, std::string_view event, const nlohmann::json& payload);

}  // namespace nubo::gtk
