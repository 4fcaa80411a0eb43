/*
 * Checks which URLs UrlOpener refuses, how it passes an accepted one to xdg-open, and what it
 * throws when that program cannot start. FakeOpener puts a recording script on PATH, and the tests
 * poll its record because the script may still be running when open() returns. PATH belongs to the
 * whole process, so these tests must not run in parallel threads.
 */
#include "system/url_opener.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "system/testing/local_http_server.h"
#include "system/testing/temp_dir.h"

namespace nubo {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::wait_until;
using testing::write_text;

// Puts a fake "xdg-open" first on this process's search path; it appends its arguments, one per
// line after their count, to calls.txt beside it.
class FakeOpener {
 public:
  FakeOpener() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    write_text(dir_ / "xdg-open",
               "#!/bin/sh\n"
               "rec=\"$#\n\"; for a in \"$@\"; do rec=\"$rec$a\n\"; done\n"
               "printf '%s' \"$rec\" >> \"$(dirname \"$0\")/calls.txt\"\n");  // one write per call
    chmod((dir_ / "xdg-open").c_str(), 0755);
    // The system directories stay on the path because the script itself calls dirname.
    setenv("PATH", (dir_.path().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakeOpener() { setenv("PATH", old_path_.c_str(), 1); }
  std::string calls() const { return read_text(dir_ / "calls.txt"); }

 private:
  TempDir dir_;
  std::string old_path_;
};

TEST(UrlOpener, RefusesAnythingButHttpAndHttps) {
  FakeOpener fake;
  UrlOpener opener;
  for (const char* bad :
       {"file:///etc/passwd", "javascript:alert(1)", "-https://example.com", "--help",
        "ftp://example.com/", "mailto:a@example.com", "about:blank", "data:text/html,x", "",
        "example.com", "https://", "http://exa mple.com/", "nubo://app/panel"}) {
    try {
      opener.open(bad);
      ADD_FAILURE() << "opened " << bad;
    } catch (const std::runtime_error& e) {
      // rfind with position 0 matches only at the start of the text.
      EXPECT_EQ(std::string(e.what()).rfind("refused to open", 0), 0u) << e.what();
    }
  }
  // Only the allowed one reaches the opener.
  opener.open("https://example.com/adopt?pet=1");
  ASSERT_TRUE(wait_until([&] { return !fake.calls().empty(); }));
  // The leading 1 is the argument count.
  EXPECT_EQ(fake.calls(), "1\nhttps://example.com/adopt?pet=1\n");
}

TEST(UrlOpener, PassesTheUrlAsOneArgumentWithoutAShell) {
  FakeOpener fake;
  // A shell would act on the &, $(), ;, backticks and | here; the record must show them unchanged.
  const std::string url = "http://127.0.0.1:1/x?a=1&b=$(id);`id`|x";
  UrlOpener().open(url);
  ASSERT_TRUE(wait_until([&] { return !fake.calls().empty(); }));
  EXPECT_EQ(fake.calls(), "1\n" + url + "\n");
}

TEST(UrlOpener, SaysWhenTheOpenerCannotStart) {
  TempDir empty;
  const std::string old = std::getenv("PATH");
  // An empty directory as the whole path leaves no xdg-open to find.
  setenv("PATH", empty.path().c_str(), 1);
  try {
    UrlOpener().open("https://example.com/");
    ADD_FAILURE() << "no opener on the path, yet it succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot start xdg-open: No such file or directory");
  }
  setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace nubo
