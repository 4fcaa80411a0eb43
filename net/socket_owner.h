// Who owns the other end of a loopback TCP connection: the account of the peer's socket, read
// from the kernel's socket table (inet_diag over NETLINK_SOCK_DIAG, as `ss` reads it; no
// privilege needed). Loopback is shared by every account on the machine, so a server of this
// user answers only this user's programs, and this user's programs talk only to this user's
// servers.
//
// Any thread; each call opens and closes its own netlink socket. Fails closed: when the table
// cannot be read, or the socket found has no owner on record (a connection already closed and
// lingering, a handshake still half done), the owner is unknown and nothing answers "own user".
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace nubo::net {

// The owner of the TCP socket whose own address is `local` and whose peer is `remote` (IPv4 or
// IPv6, v4-mapped addresses included). With `remote` all zeros (address and port), the listener
// on `local`. Nothing when no such socket exists or its owner is unknown.
std::optional<uid_t> tcp_socket_owner(const sockaddr_storage& local,
                                      const sockaddr_storage& remote);

// The owner of the socket at the other end of connected TCP socket `fd`. For a connection this
// program accepted that is the client's socket; for one it opened, the server's socket (or, while
// the server has not taken the connection yet, its listener).
std::optional<uid_t> peer_owner(int fd);

// The same, for a connection given by its two ends as numeric address texts ("127.0.0.1", "::1").
std::optional<uid_t> peer_owner(const std::string& local_ip, int local_port,
                                const std::string& peer_ip, int peer_port);

// True when the peer of `fd` belongs to the account this process runs as.
bool peer_is_own_user(int fd);

// For a connection this program opened to a server, given by its two ends as numeric address
// texts: the owner of the server's socket, or of its listener when the server has already closed
// its end (a server that accepts and hangs up at once is still someone's). Only for the
// connecting side: the listener on the server's address is the one that took the connection,
// since no two accounts can listen on one address and port.
std::optional<uid_t> server_owner(const std::string& local_ip, int local_port,
                                  const std::string& server_ip, int server_port);
// The same for connected socket `fd`; true when that owner is this process's account.
bool server_is_own_user(int fd);

// True for 127.0.0.0/8, ::1 and their v4-mapped forms.
bool is_loopback(const sockaddr_storage& address);
bool is_loopback(const std::string& numeric_ip);

}  // namespace nubo::net
