#include "host/url_opener.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "host/testing/local_http_server.h"
#include "host/testing/temp_dir.h"
#include "private_files.h"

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
      EXPECT_EQ(std::string(e.what()).rfind("refused to open", 0), 0u) << e.what();
    }
  }
  // Only the allowed one reaches the opener.
  opener.open("https://example.com/adopt?pet=1");
  ASSERT_TRUE(wait_until([&] { return !fake.calls().empty(); }));
  EXPECT_EQ(fake.calls(), "1\nhttps://example.com/adopt?pet=1\n");
}

TEST(UrlOpener, PassesTheUrlAsOneArgumentWithoutAShell) {
  FakeOpener fake;
  const std::string url = "http://127.0.0.1:1/x?a=1&b=$(id);`id`|x";
  UrlOpener().open(url);
  ASSERT_TRUE(wait_until([&] { return !fake.calls().empty(); }));
  EXPECT_EQ(fake.calls(), "1\n" + url + "\n");
}

// The program keeps its own files private (umask 077), but the browser the opener may start is
// the user's and keeps the session's umask: its downloads are not made private behind their back.
TEST(UrlOpener, StartsTheBrowserWithTheSessionsUmask) {
  TempDir dir;
  write_text(dir / "opener", "#!/bin/sh\numask > \"$(dirname \"$0\")/umask.txt\"\n");
  chmod((dir / "opener").c_str(), 0755);
  const mode_t before = ::umask(022);
  keep_files_private();
  UrlOpener((dir / "opener").string()).open("https://example.com/");
  const mode_t during = ::umask(before);
  EXPECT_EQ(during, 077u) << "the program's own umask is back once the opener started";
  ASSERT_TRUE(wait_until([&] { return !read_text(dir / "umask.txt").empty(); }));
  EXPECT_EQ(read_text(dir / "umask.txt"), "0022\n");
}

TEST(UrlOpener, SaysWhenTheOpenerCannotStart) {
  TempDir empty;
  const std::string old = std::getenv("PATH");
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
