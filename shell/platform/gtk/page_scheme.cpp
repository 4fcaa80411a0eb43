/*
 * Answers requests for the page scheme from assets held in memory. register_page_scheme marks the
 * scheme secure and CORS-enabled and installs serve_page, which maps each URI to a path, looks up
 * the asset and finishes the request with either its bytes or a generated 404 page. Both outcomes
 * share the same header code.
 */
#include "platform/gtk/page_scheme.h"

#include <libsoup/soup.h>

#include <string>

#include "navigation.h"
#include "nubo/page_assets.h"

namespace nubo::gtk {

namespace {

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // No path and an unknown path both leave `asset` null; they differ only in whether the not-found
  // page shows the path or the whole URI.
  const auto path = page_path(uri ? uri : "");
  const page_assets::Asset* asset = path ? page_assets::find(*path) : nullptr;

  GInputStream* stream;
  gint64 length;
  std::string content_type;
  if (asset) {
    // The stream borrows the asset's bytes without a free function, so they must outlive it.
    stream = g_memory_input_stream_new_from_data(asset->body.data(),
                                                 static_cast<gssize>(asset->body.size()), nullptr);
    length = static_cast<gint64>(asset->body.size());
    content_type = std::string(asset->content_type);
  } else {
    std::string page = not_found_page(path ? *path : std::string(uri ? uri : ""));
    length = static_cast<gint64>(page.size());
    // `page` dies with this block while the stream is read later, so the stream gets its own copy
    // and frees it with g_free.
    stream =
        g_memory_input_stream_new_from_data(g_strndup(page.data(), page.size()), length, g_free);
    content_type = "text/html; charset=utf-8";
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, asset ? "OK" : "Not Found");
  // Drops parameters: "text/html; charset=utf-8" becomes "text/html", and a type without ';' stays
  // whole. The header below keeps the full value.
  const std::string mime = content_type.substr(0, content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  static const std::string policy = page_security_policy(NUBO_SERVICE_ORIGIN);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  // The response takes ownership of `headers`, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
  const std::string scheme(kPageScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page, nullptr, nullptr);
}

}  // namespace nubo::gtk
