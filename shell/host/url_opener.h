// Opens web pages in the user's default browser (the sign-in and adoption pages, and links
// clicked in the program's own pages). Only http and https URLs are opened; the browser is started
// through "xdg-open" with an argument vector (no shell), and nothing waits for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nubo {

// The URL as it will be handed to the browser, or a text saying why it is refused.
struct BrowserUrl {
  std::optional<std::string> url;
  std::string refusal;
};
BrowserUrl check_browser_url(std::string_view url);

class UrlOpener {
 public:
  // `program` is looked up through the search path.
  explicit UrlOpener(std::string program = "xdg-open") : program_(std::move(program)) {}

  // Starts the opener for `url` and returns without waiting for it. Throws std::runtime_error
  // when the URL is refused or the opener cannot be started.
  void open(std::string_view url) const;

 private:
  std::string program_;
};

}  // namespace nubo
