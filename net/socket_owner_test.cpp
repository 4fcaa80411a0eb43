/*
 * Checks which account the socket lookup names for the far end of loopback TCP connections, using
 * real sockets. This process plays one user, and a forked child that has dropped to nobody plays
 * the other, sending ports and progress back as numbers. The tests wait for those numbers before
 * they look, so the state of the connection is settled by then. The child keeps its sockets open
 * until its AsNobody object is finished or destroyed, so that object must outlive the checks.
 * Address parsing and missing connections are tested without a second user and need no root.
 */
#include "net/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include <optional>

#include <gtest/gtest.h>

#include "net/testing/as_nobody.h"

namespace {

sockaddr_storage loopback(std::uint16_t port) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s;
}

// Reads back the port the kernel chose; 0 when the call fails, because the address starts zeroed.
std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port, so tests do not collide on a fixed one.
  auto at = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)) != 0 ||
      ::listen(fd, 8) != 0)
    return -1;
  return fd;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto at = loopback(port);
  // The kernel completes the handshake for a listening socket by itself, so this returns before
  // the server calls accept. The single-threaded tests depend on that.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)) != 0) return -1;
  return fd;
}

using nubo::testing::AsNobody;
using nubo::testing::kNobody;
using nubo::testing::say;

class SocketOwner : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so no test of this fixture forks a child that
  // cannot change its user.
  void SetUp() override {
    if (!nubo::testing::can_play_another_user()) GTEST_SKIP() << "playing another user takes root";
  }
};

TEST_F(SocketOwner, BothEndsOfAConnectionWithinOneUserAreThatUsers) {
  const int l = listener();
  ASSERT_GE(l, 0);
  const int client = connect_to(port_of(l));
  ASSERT_GE(client, 0);
  // Not taken by the server yet: the connection is its listener's.
  EXPECT_EQ(nubo::net::peer_owner(client), ::geteuid());
  const int served = ::accept(l, nullptr, nullptr);
  ASSERT_GE(served, 0);
  EXPECT_EQ(nubo::net::peer_owner(client), ::geteuid());
  EXPECT_EQ(nubo::net::peer_owner(served), ::geteuid());
  EXPECT_TRUE(nubo::net::peer_is_own_user(served));
  // The listener itself, found by its address alone.
  EXPECT_EQ(nubo::net::tcp_socket_owner(loopback(port_of(l)), sockaddr_storage{}), ::geteuid());
  for (int fd : {served, client, l}) ::close(fd);
}

TEST_F(SocketOwner, AClientOfAnotherUserIsSeenAsThatUser) {
  const int l = listener();
  ASSERT_GE(l, 0);
  const std::uint16_t port = port_of(l);
  // The connected descriptor is deliberately left open: the child waits after this work, so its
  // socket still has an owner when the test looks.
  AsNobody other([port](int report, int) { say(report, connect_to(port) >= 0 ? 0 : -1); });
  // A 0 means the connection is already queued, so the accept below does not block.
  ASSERT_EQ(other.next(), 0);
  const int served = ::accept(l, nullptr, nullptr);
  ASSERT_GE(served, 0);
  EXPECT_EQ(nubo::net::peer_owner(served), kNobody);
  EXPECT_FALSE(nubo::net::peer_is_own_user(served));
  ::close(served);
  ::close(l);
}

TEST_F(SocketOwner, AListenerOfAnotherUserIsSeenAsThatUserWhetherItAcceptsOrNot) {
  for (const bool accepts : {false, true}) {
    AsNobody other([accepts](int report, int) {
      const int l = listener();
      // The port must be the first number sent, since the test needs it to connect; the accept can
      // only succeed after that. In the accepting case a 0 follows.
      say(report, l < 0 ? -1 : port_of(l));
      // Takes the connection (and keeps it) before the test looks, or leaves it queued.
      if (accepts && l >= 0) say(report, ::accept(l, nullptr, nullptr) >= 0 ? 0 : -1);
    });
    const int port = other.next();
    ASSERT_GT(port, 0);
    const int client = connect_to(static_cast<std::uint16_t>(port));
    ASSERT_GE(client, 0);
    if (accepts) {
      ASSERT_EQ(other.next(), 0);
    }
    EXPECT_EQ(nubo::net::peer_owner(client), kNobody) << (accepts ? "accepted" : "queued");
    EXPECT_FALSE(nubo::net::peer_is_own_user(client));
    ::close(client);
  }
}

TEST_F(SocketOwner, AClientThatHasClosedItsEndHasNoOwner) {
  const int l = listener();
  ASSERT_GE(l, 0);
  const int client = connect_to(port_of(l));
  ASSERT_GE(client, 0);
  const int served = ::accept(l, nullptr, nullptr);
  ASSERT_GE(served, 0);
  ::close(client);  // the kernel keeps its end for a while, with no program behind it
  // The closed end is reported with uid 0, which is also this test's own account as it runs as
  // root. Only the check for a missing inode keeps it from passing as this user's socket.
  EXPECT_EQ(nubo::net::peer_owner(served), std::nullopt);
  ::close(served);
  ::close(l);
}

// A server that takes a connection and hangs up at once (a port probe's answer) has left no socket
// of its own behind; from the connecting side its listener still says whose it is.
TEST_F(SocketOwner, AServerThatHasClosedItsEndIsStillItsListenersOwners) {
  for (const bool own : {true, false}) {
    int port = -1, l = -1;
    // AsNobody can be neither copied nor moved, so it is built in place, and only in the round
    // that needs a second user.
    std::optional<AsNobody> other;
    if (own) {
      l = listener();
      ASSERT_GE(l, 0);
      port = port_of(l);
    } else {
      other.emplace([](int report, int) {
        const int theirs = listener();
        say(report, theirs < 0 ? -1 : port_of(theirs));
        const int served = ::accept(theirs, nullptr, nullptr);
        ::close(served);
        // Sent after the close, so the test looks only once the served end is gone. The listener
        // stays open in the waiting child, as the fallback lookup needs it.
        say(report, 0);
      });
      port = other->next();
      ASSERT_GT(port, 0);
    }
    const int client = connect_to(static_cast<std::uint16_t>(port));
    ASSERT_GE(client, 0);
    if (own)
      ::close(::accept(l, nullptr, nullptr));
    else
      ASSERT_EQ(other->next(), 0);
    // The direct lookup finds no owner for the closed end, so the answer comes from the listener,
    // which must still be open at this point.
    EXPECT_EQ(nubo::net::server_is_own_user(client), own);
    ::close(client);
    if (l >= 0) ::close(l);
  }
}

TEST(SocketOwnerAddresses, LoopbackIsTheWholeBlockAndItsV6Forms) {
  const struct {
    const char* ip;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},  {"127.1.2.3", true},  {"::1", true}, {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false},  {"0.0.0.0", false},   {"::", false}, {"::ffff:10.0.0.1", false},
      {"localhost", false}, {"128.0.0.1", false}, {"", false},
  };
  // The v4-mapped forms are reduced to IPv4 before the first byte is compared with 127.
  // "localhost" and the empty text fail because only numeric addresses are parsed and no name is
  // resolved.
  for (const auto& c : cases) EXPECT_EQ(nubo::net::is_loopback(c.ip), c.loopback) << c.ip;
}

TEST(SocketOwnerAddresses, NoSuchConnectionHasNoOwner) {
  EXPECT_EQ(nubo::net::peer_owner("127.0.0.1", 1, "127.0.0.1", 2), std::nullopt);
  EXPECT_EQ(nubo::net::peer_owner("not an address", 1, "127.0.0.1", 2), std::nullopt);
  EXPECT_EQ(nubo::net::peer_owner(-1), std::nullopt);
}

}  // namespace
