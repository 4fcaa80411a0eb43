/*
 * Checks the URL rules with tables of inputs and expected results, and the 404 page by searching
 * its text. Each table row is independent, and a failure prints the URL it came from.
 */
#include "navigation.h"

#include <gtest/gtest.h>

namespace {

using nubo::NavigationDecision;

TEST(PagePath, StripsQueryAndFragmentAndRejectsOtherOrigins) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"nubo://app/", "/"},
      {"nubo://app", "/"},
      {"nubo://app/panel", "/panel"},
      {"nubo://app/panel?x=1#top", "/panel"},
      {"nubo://app/assets/a.js#f", "/assets/a.js"},
      {"nubo://app?q", "/"},
      {"NUBO://APP/panel", "/panel"},
      {"nubo://apple/panel", std::nullopt},
      {"nubo://evil/", std::nullopt},
      {"https://app/", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(nubo::page_path(url), want) << url;
}

TEST(Navigation, LinksNeverNavigateAViewAndWebUrlsGoToTheBrowserOnlyOnTheUsersClick) {
  struct Case {
    const char* url;
    bool link;
    bool gesture;
    NavigationDecision want;
  } cases[] = {
      {"nubo://app/", false, false, NavigationDecision::Load},
      {"nubo://app/panel", false, false, NavigationDecision::Load},
      {"nubo://app/panel", true, true, NavigationDecision::Refuse},
      {"https://example.com/signin", true, true, NavigationDecision::OpenInBrowser},
      {"http://127.0.0.1:18790/adopt", true, true, NavigationDecision::OpenInBrowser},
      {"HTTPS://example.com/", false, true, NavigationDecision::OpenInBrowser},
      // A page setting `location` (or opening a window) by itself, without a click.
      {"https://example.com/", false, false, NavigationDecision::Refuse},
      {"http://evil.example/", true, false, NavigationDecision::Refuse},
      {"file:///etc/passwd", false, false, NavigationDecision::Refuse},
      {"file:///etc/passwd", true, true, NavigationDecision::Refuse},
      {"javascript:alert(1)", true, true, NavigationDecision::Refuse},
      {"data:text/html,hi", false, false, NavigationDecision::Refuse},
      {"mailto:a@b.c", true, true, NavigationDecision::Refuse},
      {"about:blank", false, false, NavigationDecision::Load},
      {"about:blank", true, true, NavigationDecision::Refuse},
      {"nubo://other/", false, false, NavigationDecision::Refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nubo::decide_navigation(c.url, c.link, c.gesture), c.want)
        << c.url << " link=" << c.link << " gesture=" << c.gesture;
}

TEST(NotFoundPage, NamesThePathEscaped) {
  // The path mixes characters that need escaping, so the search below also fails if an entity's
  // own "&" were escaped a second time.
  auto page = nubo::not_found_page("/<script>&\"");
  EXPECT_NE(page.find("404"), std::string::npos);
  EXPECT_NE(page.find("/&lt;script&gt;&amp;&quot;"), std::string::npos);
  // The page's own markup has no script element, so a match could only come from the path.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

}  // namespace
