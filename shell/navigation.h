// Where the pages live and what a navigation request in a web view may do. The two windows show
// the embedded pages and nothing else: links and new browsing contexts never navigate a view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nubo {

// Custom URI scheme of the embedded pages; both windows load from this one origin, so their
// local storage is shared.
inline constexpr std::string_view kPageScheme = "nubo";
inline constexpr std::string_view kPageOrigin = "nubo://app";

std::string page_url(std::string_view app_path);  // "/panel" -> "nubo://app/panel"

// The path of a page-origin URL without query and fragment ("nubo://app/panel?x#y" -> "/panel"),
// or nothing when the URL is not on the page origin.
std::optional<std::string> page_path(std::string_view url);

enum class NavigationDecision {
  Load,           // let the view load it
  OpenInBrowser,  // hand it to the URL opener and keep the view where it is
  Refuse,
};

// `from_link_or_new_window`: the request comes from a clicked link or asks for a new window or
// browsing context, as opposed to the shell loading a page (or a page reloading itself).
// `user_gesture`: the user's click (or key) started it. A web address goes to the browser only
// then: a page that sets `location` by itself, or a script in it, opens nothing.
NavigationDecision decide_navigation(std::string_view url, bool from_link_or_new_window,
                                     bool user_gesture);

// The Content-Security-Policy of every page the page server serves: scripts, styles and fetches
// from the page origin only (no inline or evaluated script), images from it and from the pet
// service (pet pictures, the sign-in QR code), no frames, workers, plug-ins, forms or <base>. A
// script that gets into a page by some other fault can then load nothing and frame nothing. Inline
// styles stay allowed: the pages' own markup carries them.
std::string page_security_policy(std::string_view service_origin);

// The 404 page of the page server, naming the path (HTML-escaped).
std::string not_found_page(std::string_view path);

}  // namespace nubo
