/*
 * Tests the lock file and the loopback port against the real kernel, in temporary folders and on a
 * port the kernel has just picked. The lock tests take, refuse and retake the lock, first within
 * one process and then across a fork, and check the modes and link handling of what gets created.
 * The port tests show that a taken port does not affect the lock, and that a held port accepts
 * connections without ever answering.
 */
#include "instance_lock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "host/testing/temp_dir.h"

namespace {

// A port that was free a moment ago (the kernel's pick for an ephemeral bind).
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port is port 0, which lets bind pick a free port; getsockname then reads back
  // which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns a connected socket that the caller must close, or -1 when nobody listens on the port.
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

TEST(InstanceLock, SecondCopyCannotTakeTheLockUntilTheFirstLetsGo) {
  nubo::testing::TempDir runtime;
  const std::string folder = runtime.path().string();
  int first = nubo::acquire_instance_lock(folder);
  ASSERT_GE(first, 0);
  // flock ties the lock to the open file description, so a second open conflicts even within the
  // same process.
  EXPECT_EQ(nubo::acquire_instance_lock(folder), -1);
  ::close(first);  // what the OS does when the first copy ends
  int again = nubo::acquire_instance_lock(folder);
  EXPECT_GE(again, 0);
  ::close(again);
}

TEST(InstanceLock, ALockHeldByAnotherProcessIsHeld) {
  nubo::testing::TempDir runtime;
  const std::string folder = runtime.path().string();
  // The child reports over `ready`; `done` carries no data, and closing its write end is what
  // tells the child to stop.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done[1]);
    // The child has just closed its own copy of done[1]; with it open, its read below would never
    // see end of input.
    const int held = nubo::acquire_instance_lock(folder);
    char c = held >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);  // hold it until the parent has looked
    ::_exit(0);
  }
  char c = 0;
  // This blocks until the child has tried for the lock, so the parent's attempt below cannot come
  // first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(nubo::acquire_instance_lock(folder), -1);
  ::close(done[1]);  // the child reads end of input and ends, and the kernel drops its lock
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only after waitpid is the child certain to be gone, and its lock with it.
  int mine = nubo::acquire_instance_lock(folder);
  EXPECT_GE(mine, 0);
  ::close(mine);
  for (int fd : {ready[0], ready[1], done[0]}) ::close(fd);
}

TEST(InstanceLock, AMissingRuntimeFolderIsMadePrivateWhateverTheUmask) {
  nubo::testing::TempDir base;
  const std::string folder = (base / "run/user").string();
  // With umask 0 no mode bits are masked away, so the modes read below are exactly those the code
  // asked for. Both "run" and "run/user" are missing and have to be made.
  const mode_t old = ::umask(0);
  int fd = nubo::acquire_instance_lock(folder);
  ::umask(old);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder + "/nubo.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(fd);
}

TEST(InstanceLock, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  // The target does not exist, so an open that followed the link would create it, which the last
  // check would notice.
  nubo::testing::TempDir runtime;
  const std::string target = (runtime / "elsewhere").string();
  ASSERT_EQ(::symlink(target.c_str(), (runtime / "nubo.lock").c_str()), 0);
  EXPECT_EQ(nubo::acquire_instance_lock(runtime.path().string()), -1);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(InstanceLock, ThePortHeldByAnotherProgramLeavesTheLockAlone) {
  const auto port = free_port();
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  EXPECT_EQ(nubo::hold_instance_port(port), -1);
  nubo::testing::TempDir runtime;
  int lock = nubo::acquire_instance_lock(runtime.path().string());
  EXPECT_GE(lock, 0);
  ::close(lock);
  ::close(other);
}

TEST(InstanceLock, ConnectionsAreQueuedAndNeverAnswered) {
  const auto port = free_port();
  int lock = nubo::hold_instance_port(port);
  ASSERT_GE(lock, 0);
  int client = connect_to(port);
  ASSERT_GE(client, 0) << "the kernel completes the handshake into the listen queue";
  // Nobody accepts, so nothing is ever written and the connection is not closed either: the
  // client's socket must stay silent (no data, no EOF).
  pollfd p{client, POLLIN, 0};
  // poll returns 0 only when the 300 ms pass without an event; data or a close from the other side
  // would make it return 1.
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  ::close(client);
  ::close(lock);
}

}  // namespace
