#include "net/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace nubo::net {

namespace {

// One end of a connection in the form the socket table keys on.
struct End {
  int family = 0;            // AF_INET or AF_INET6
  unsigned char addr[16]{};  // 4 or 16 bytes, network order
  std::uint16_t port = 0;    // host order
};

bool end_of(const sockaddr_storage& s, End& out) {
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    out.family = AF_INET;
    std::memcpy(out.addr, &a.sin_addr, 4);
    out.port = ntohs(a.sin_port);
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {  // the kernel files these under IPv4
      out.family = AF_INET;
      std::memcpy(out.addr, &a.sin6_addr.s6_addr[12], 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.addr, &a.sin6_addr, 16);
    }
    out.port = ntohs(a.sin6_port);
    return true;
  }
  return false;
}

bool parse_ip(const std::string& ip, int port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  if (::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    return true;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  if (::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    return true;
  }
  return false;
}

struct Found {
  uid_t uid = 0;
  unsigned state = 0;
  unsigned inode = 0;
};

// One exact lookup in the kernel's table: the socket whose own end is `local` and whose peer is
// `remote` (the listener on `local` when no connection matches).
std::optional<Found> lookup(const End& local, const End& remote) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(local.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote.port);
  std::memcpy(msg.req.id.idiag_src, local.addr, local.family == AF_INET ? 4 : 16);
  std::memcpy(msg.req.id.idiag_dst, remote.addr, remote.family == AF_INET ? 4 : 16);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<Found> found;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    // The kernel answers at once; the wait only guards against a table that never answers.
    pollfd p{fd, POLLIN, 0};
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::poll(&p, 1, 1000) == 1 ? ::recv(fd, buf, sizeof buf, 0) : -1;
    if (n > 0) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf);
      int left = static_cast<int>(n);
      for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // NLMSG_ERROR: no such socket
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        found = Found{d->idiag_uid, d->idiag_state, d->idiag_inode};
        break;
      }
    }
  }
  ::close(fd);
  return found;
}

constexpr unsigned kNewSynRecv = 12;  // TCP_NEW_SYN_RECV: a handshake the listener still holds

// A connection a server has not taken yet: in its handshake (a request socket, which the kernel
// reports with uid 0), or complete but still in the listen queue (no socket file yet). Both are
// the listener's, whose owner every connection it takes inherits.
bool still_with_listener(const Found& f) {
  return f.state == kNewSynRecv || (f.inode == 0 && f.state == TCP_ESTABLISHED);
}

}  // namespace

std::optional<uid_t> tcp_socket_owner(const sockaddr_storage& local,
                                      const sockaddr_storage& remote) {
  End l, r;
  if (!end_of(local, l)) return std::nullopt;
  if (!end_of(remote, r)) {
    r = End{};
    r.family = l.family;
  }
  if (l.family != r.family) return std::nullopt;
  auto found = lookup(l, r);
  if (found && still_with_listener(*found)) {
    End none{};
    none.family = l.family;
    found = lookup(l, none);
    if (found && found->state != TCP_LISTEN) return std::nullopt;
  }
  // No socket file: a connection its program has closed (an orphan, a lingering TIME_WAIT
  // entry, reported with uid 0). Nobody can be said to own it.
  if (!found || found->inode == 0) return std::nullopt;
  return found->uid;
}

std::optional<uid_t> peer_owner(int fd) {
  sockaddr_storage mine{}, theirs{};
  socklen_t a = sizeof mine, b = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0)
    return std::nullopt;
  // The peer's socket has the two ends the other way round.
  return tcp_socket_owner(theirs, mine);
}

std::optional<uid_t> peer_owner(const std::string& local_ip, int local_port,
                                const std::string& peer_ip, int peer_port) {
  sockaddr_storage mine, theirs;
  if (!parse_ip(local_ip, local_port, mine) || !parse_ip(peer_ip, peer_port, theirs))
    return std::nullopt;
  return tcp_socket_owner(theirs, mine);
}

bool peer_is_own_user(int fd) {
  const auto owner = peer_owner(fd);
  return owner && *owner == ::geteuid();
}

namespace {

std::optional<uid_t> server_owner(const sockaddr_storage& mine, const sockaddr_storage& theirs) {
  if (auto owner = tcp_socket_owner(theirs, mine)) return owner;
  return tcp_socket_owner(theirs, sockaddr_storage{});  // the listener on the server's address
}

}  // namespace

std::optional<uid_t> server_owner(const std::string& local_ip, int local_port,
                                  const std::string& server_ip, int server_port) {
  sockaddr_storage mine, theirs;
  if (!parse_ip(local_ip, local_port, mine) || !parse_ip(server_ip, server_port, theirs))
    return std::nullopt;
  return server_owner(mine, theirs);
}

bool server_is_own_user(int fd) {
  sockaddr_storage mine{}, theirs{};
  socklen_t a = sizeof mine, b = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0)
    return false;
  const auto owner = server_owner(mine, theirs);
  return owner && *owner == ::geteuid();
}

bool is_loopback(const sockaddr_storage& address) {
  End e;
  if (!end_of(address, e)) return false;
  if (e.family == AF_INET) return e.addr[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(e.addr, one, 16) == 0;
}

bool is_loopback(const std::string& numeric_ip) {
  sockaddr_storage s;
  return parse_ip(numeric_ip, 0, s) && is_loopback(s);
}

}  // namespace nubo::net
