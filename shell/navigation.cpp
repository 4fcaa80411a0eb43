/*
 * Decides what a web view may load and builds the text that goes with its pages. A requested URL
 * is tested as a web address first, then by where the request came from, and only then against the
 * page origin through page_path. The functions keep no state, so the outcome depends on the
 * arguments alone.
 */
#include "navigation.h"

#include <algorithm>
#include <cctype>

namespace nubo {

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  // The size check must come first: std::equal reads prefix.size() characters from `s`.
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

bool is_web_url(std::string_view url) {
  return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://");
}

}  // namespace

std::string page_url(std::string_view app_path) {
  return std::string(kPageOrigin) + std::string(app_path);
}

std::optional<std::string> page_path(std::string_view url) {
  // The origin must be followed by the path, a query, a fragment or nothing: "nubo://apple/" is
  // another origin.
  if (!starts_with_nocase(url, kPageOrigin)) return std::nullopt;
  std::string_view rest = url.substr(kPageOrigin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#')
    return std::nullopt;
  // Without a query or fragment find_first_of gives npos, and substr keeps the whole rest.
  // "/panel?x=1#top" is cut at the "?" to "/panel"; "?q" leaves nothing and becomes "/".
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return std::string("/");
  return std::string(rest);
}

NavigationDecision decide_navigation(std::string_view url, bool from_link_or_new_window,
                                     bool user_gesture) {
  if (is_web_url(url))
    return user_gesture ? NavigationDecision::OpenInBrowser : NavigationDecision::Refuse;
  if (from_link_or_new_window) return NavigationDecision::Refuse;
  if (page_path(url)) return NavigationDecision::Load;
  // Frames a page creates for itself start out blank.
  if (url == "about:blank" || url == "about:srcdoc") return NavigationDecision::Load;
  return NavigationDecision::Refuse;
}

std::string page_security_policy(std::string_view service_origin) {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
         "'self' " +
         std::string(service_origin) +
         "; connect-src 'self'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
         "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::string not_found_page(std::string_view path) {
  std::string escaped;
  // One pass over the input: the "&" of an entity just added is never escaped again.
  for (char c : path) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return "<!doctype html><meta charset=\"utf-8\"><title>404 Not Found</title>"
         "<h1>404 Not Found</h1><p>There is no page or file at <code>" +
         escaped + "</code>.</p>\n";
}

}  // namespace nubo
