#include "instance_lock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A port that was free a moment ago (the kernel's pick for an ephemeral bind).
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(InstanceLock, SecondCopyCannotTakeThePortUntilTheFirstLetsGo) {
  const auto port = free_port();
  int first = nubo::acquire_instance_lock(port);
  ASSERT_GE(first, 0);
  EXPECT_EQ(nubo::acquire_instance_lock(port), -1);
  ::close(first);  // what the OS does when the first copy ends
  int again = nubo::acquire_instance_lock(port);
  EXPECT_GE(again, 0);
  ::close(again);
}

TEST(InstanceLock, PortHeldByAnotherProgramMeansNoLock) {
  const auto port = free_port();
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  EXPECT_EQ(nubo::acquire_instance_lock(port), -1);
  ::close(other);
}

TEST(InstanceLock, ConnectionsAreQueuedAndNeverAnswered) {
  const auto port = free_port();
  int lock = nubo::acquire_instance_lock(port);
  ASSERT_GE(lock, 0);
  int client = connect_to(port);
  ASSERT_GE(client, 0) << "the kernel completes the handshake into the listen queue";
  // Nobody accepts, so nothing is ever written and the connection is not closed either: the
  // client's socket must stay silent (no data, no EOF).
  pollfd p{client, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  ::close(client);
  ::close(lock);
}

}  // namespace
