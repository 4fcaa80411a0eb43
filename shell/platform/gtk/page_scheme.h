// The page server of the GTK backend: the page scheme answered from the pages compiled into the
// program, in WebKit's own network process, without a socket. Main thread only (WebKit calls the
// handler there). A path that is not an embedded page gets the not-found page with status 404.
// Every answer carries the pages' Content-Security-Policy (navigation.h).
#pragma once

#include <webkit2/webkit2.h>

namespace nubo::gtk {

// Registers the page scheme on `context` as secure and CORS-enabled and serves the pages on it.
void register_page_scheme(WebKitWebContext* context);

}  // namespace nubo::gtk
