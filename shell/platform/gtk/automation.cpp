// WebDriver automation of the program's two web views, for end-to-end tests only.
//
// This file is compiled twice: into `nubo-automation` with NUBO_ALLOW_AUTOMATION defined, and into
// the shipped `nubo` without it, where nothing below the #else exists and no view can ever be
// driven.
//
// How WebKitWebDriver drives `nubo-automation` (the contract tests/e2e/ relies on):
//
//  * Start `WebKitWebDriver --port=P` and create a session (POST /session) with
//      {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
//          "binary": "<build>/shell/nubo-automation", "args": []}}}}
//    Leave out "browserName" (or give "nubo"). The driver starts the binary itself with
//    "--automation" appended to its arguments (accepted and ignored: automation is compiled in)
//    and WEBKIT_INSPECTOR_SERVER=127.0.0.1:<port> in its environment, which WebKit reads to open
//    the inspector channel the driver talks over. The program inherits the driver's environment:
//    start WebKitWebDriver with the DISPLAY, HOME, XDG_* and DBUS_SESSION_BUS_ADDRESS the program
//    must use (fresh HOME per test).
//  * The instance lock still applies: if a copy runs with the same runtime folder
//    (XDG_RUNTIME_DIR) the launched program exits 0 at once and the session request fails. Run
//    one program at a time (the running copy also holds 127.0.0.1:59421 when it is free).
//  * When the session starts, WebKit asks the program for a browsing context ("create-web-view");
//    the program answers with its EXISTING pet view, so the session's first current browsing
//    context is the pet window's page ("nubo://app/"). Later requests for a new window or tab
//    get the panel view, then the pet view again; no new view is ever created.
//  * GET /session/{id}/window/handles lists both views (pet and panel; only one if the pet window
//    was closed). Handles are opaque: to find a window, switch to each handle (POST
//    /session/{id}/window {"handle": H}) and read GET /session/{id}/url: "nubo://app/" is the pet,
//    "nubo://app/panel" the panel.
//  * Scripts run through /execute/sync and /execute/async in the page's own world, so they can
//    call window.webkit.messageHandlers.nubo.postMessage(...) and read localStorage exactly as the
//    page does. The bridge knows the calling view by its window label as in the shipped program.
//  * Both views exist from start-up; the panel view's window is hidden until something shows it.
//    The panel view's page loads only after the pet page's first frame (or when the panel is first
//    shown): until then its location is not "nubo://app/panel", so wait for it.
//  * Navigating a view (POST /session/{id}/url) is allowed to page-origin URLs only, as for the
//    program itself; "nubo://app/<unknown>" shows the page server's 404 page. http(s) URLs are
//    refused (a navigation by WebDriver is no user's click) and the view stays where it is.
//  * A script that makes the program exit (the "quit_app" command) ends the session's program:
//    the pending WebDriver request then fails (HTTP 500); read the exit status from a wrapper.
//  * DELETE /session/{id} ends the session; WebKitWebDriver then kills the program it started,
//    and what the pages wrote to local storage in the last half second is lost. To end the
//    program as a user's quit does, send it SIGTERM (or call quit_app) before ending the session.
//    The request itself may answer 404 "no such window", because the views refuse to be closed
//    through it; treat that as success.
#include "platform/gtk/automation.h"

namespace nubo::gtk {

#ifdef NUBO_ALLOW_AUTOMATION

namespace {

struct Automation {
  std::function<std::vector<WebKitWebView*>()> views;
  size_t handed_out = 0;
};

WebKitWebView* hand_out_view(WebKitAutomationSession*, gpointer data) {
  auto* a = static_cast<Automation*>(data);
  auto views = a->views();
  if (views.empty()) return nullptr;
  return views[a->handed_out++ % views.size()];
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* a = static_cast<Automation*>(data);
  a->handed_out = 0;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "nubo");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_out_view), a);
}

}  // namespace

bool automation_allowed() { return true; }

void enable_automation(WebKitWebContext* context,
                       std::function<std::vector<WebKitWebView*>()> views) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Lives as long as the context, which lives as long as the process.
  auto* a = new Automation{std::move(views)};
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), a);
}

#else

bool automation_allowed() { return false; }

void enable_automation(WebKitWebContext*, std::function<std::vector<WebKitWebView*>()>) {}

#endif

}  // namespace nubo::gtk
