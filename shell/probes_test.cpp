/*
 * Exercises the port probe against real loopback sockets and the program probes against a search
 * path the test controls. The socket tests pass a listener's port to check_local_server and, where
 * it matters, look at what arrived at the other end. The program tests share a fixture that swaps
 * PATH for a temporary folder, so the answers depend on what each test puts there. PATH and the
 * standard streams belong to the whole process, so they are put back afterwards.
 */
#include "probes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "net/testing/as_nobody.h"

namespace nubo {
namespace {

namespace fs = std::filesystem;

// A TCP listener on a free port of the given loopback address.
struct Listener {
  // -1 when a step of the set-up failed; port then stays 0.
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listener(bool ipv6 = false) {
    fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ipv6) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      // The port left at zero makes the kernel pick a free one, which getsockname reads back
      // below.
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close_now();
        return;
      }
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close_now();
        return;
      }
    }
    // The kernel completes connections into this backlog without accept, so a test can probe first
    // and accept afterwards on one thread.
    if (::listen(fd, 4) != 0) {
      close_now();
      return;
    }
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
  }
  // Resets fd so that the destructor does not close the same number again after a failed set-up.
  void close_now() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Listener() { close_now(); }
};

TEST(CheckLocalServer, FindsAListenerOn127001AndSendsNothing) {
  Listener l;
  ASSERT_GE(l.fd, 0);
  EXPECT_TRUE(check_local_server(l.port));
  int conn = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char byte;
  // recv answers 0 at the end of the stream; a byte sent before the close would give 1.
  EXPECT_EQ(::recv(conn, &byte, 1, 0), 0) << "the probe closes without writing";
  ::close(conn);
}

TEST(CheckLocalServer, AnotherUsersListenerCountsAsNoneAndGetsNothing) {
  if (!testing::can_play_another_user()) GTEST_SKIP() << "playing another user takes root";
  testing::AsNobody squatter(
      [](int report, int done) { testing::count_bytes_received(report, done); });
  const int port = squatter.next();
  ASSERT_GT(port, 0);
  // The port does accept connections; the owner check in check_local_server is what makes the
  // answer false.
  EXPECT_FALSE(check_local_server(static_cast<std::uint16_t>(port)));
  squatter.finish();
  EXPECT_EQ(squatter.next(), 0) << "bytes the other user's program received";
}

TEST(CheckLocalServer, ClosedPortAndPortZeroAnswerFalse) {
  std::uint16_t port;
  {
    // Leaving this scope closes the listener, so the port kept outside has nobody behind it.
    Listener l;
    port = l.port;
  }
  EXPECT_FALSE(check_local_server(port));
  EXPECT_FALSE(check_local_server(0));
}

TEST(CheckLocalServer, IgnoresAnIpv6OnlyListener) {
  Listener l(/*ipv6=*/true);
  if (l.fd < 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_FALSE(check_local_server(l.port));
}

// Runs each test with PATH pointing at a fresh folder of fake programs.
class DetectLocalLlm : public ::testing::Test {
 protected:
  fs::path dir;
  std::string saved_path;

  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/nubo-probes-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir = tmpl;
    const char* p = std::getenv("PATH");
    saved_path = p ? p : "";
    ::setenv("PATH", dir.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    fs::remove_all(dir);
  }
  void program(const std::string& name, const std::string& body) {
    fs::path f = dir / name;
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // runs.
    std::ofstream(f) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(f, fs::perms::owner_all);
  }
  std::string read(const std::string& name) {
    std::stringstream s;
    s << std::ifstream(dir / name).rdbuf();
    return s.str();
  }
};

TEST_F(DetectLocalLlm, KeepsWhatTheSystemWhichFindsInListOrder) {
  ASSERT_TRUE(fs::exists("/usr/bin/which"));
  // PATH holds only the test folder, so the probe can start `which` only through this link.
  fs::create_symlink("/usr/bin/which", dir / "which");
  EXPECT_EQ(detect_local_llm(), std::vector<std::string>{});
  program("ollama", "exit 0");
  EXPECT_EQ(detect_local_llm(), std::vector<std::string>{"ollama"});
  // Added after ollama yet expected before it: the order is the probe's list, not that of
  // creation.
  program("claude", "exit 0");
  EXPECT_EQ(detect_local_llm(), (std::vector<std::string>{"claude", "ollama"}));
  program("codex", "exit 0");
  EXPECT_EQ(detect_local_llm(), (std::vector<std::string>{"claude", "codex", "ollama"}));
}

TEST_F(DetectLocalLlm, RunsWhichWithOneArgumentEmptyInputAndOnlyStatusZeroCounts) {
  // Exit status 0 for codex, 1 for claude, a signal for ollama. It records its arguments and
  // what it reads on standard input, and writes to both outputs (which the probe discards).
  // Only shell built-ins: the search path holds nothing else.
  program("which",
          "log=\"${0%/*}/calls\"\n"
          "input=none; IFS= read -r line && input=\"$line\"\n"
          "printf '%s|%s|%s\\n' \"$#\" \"$1\" \"$input\" >> \"$log\"\n"
          "echo out; echo err >&2\n"
          "case \"$1\" in codex) exit 0;; ollama) kill -9 $$;; *) exit 1;; esac");
  // This process's own standard streams: input that a child must not see, output it must not reach.
  std::ofstream(dir / "input") << "leaked\n";
  int in = ::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open((dir / "output").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  // Text still buffered would otherwise land in the output file and break the last check.
  std::fflush(stdout);
  std::fflush(stderr);
  int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  auto found = detect_local_llm();
  // Restored before the expectations, so that their failure messages reach the real output.
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ::close(in);
  ::close(out);

  EXPECT_EQ(found, std::vector<std::string>{"codex"});
  // Each line is argument count, argument, input. "none" survives because read meets the end of
  // /dev/null at once; an inherited stdin would make the first line "1|claude|leaked".
  EXPECT_EQ(read("calls"), "1|claude|none\n1|codex|none\n1|ollama|none\n");
  EXPECT_EQ(read("output"), "");
}

// The same search-path fixture: the companion server's command is found like the tools are.
using DetectNuboServer = DetectLocalLlm;

TEST_F(DetectNuboServer, AnswersWhetherWhichFindsTheCommandOnThePath) {
  ASSERT_TRUE(fs::exists("/usr/bin/which"));
  fs::create_symlink("/usr/bin/which", dir / "which");
  EXPECT_FALSE(detect_nubo_server());
  program("nubo-server-old", "exit 0");  // only the exact name counts
  program("claude", "exit 0");
  EXPECT_FALSE(detect_nubo_server());
  program("nubo-server", "exit 0");
  EXPECT_TRUE(detect_nubo_server());
  // Not an executable: "which" passes it by, and so does the probe.
  fs::permissions(dir / "nubo-server", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(detect_nubo_server());
}

TEST_F(DetectNuboServer, NoWhichOnThePathFindsNothing) {
  program("nubo-server", "exit 0");
  // The program is there, but `which` cannot be started, and which_finds takes that as not found.
  EXPECT_FALSE(detect_nubo_server());
}

TEST_F(DetectLocalLlm, NoWhichOnThePathFindsNothing) {
  program("claude", "exit 0");
  EXPECT_EQ(detect_local_llm(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nubo
