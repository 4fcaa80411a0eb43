// One running copy per machine: holding a listening TCP socket on the loopback interface is the
// lock. The operating system frees the port when the process ends however it ends, so a crash
// never leaves a stale lock behind (a lock file would).
#pragma once

#include <cstdint>

namespace nubo {

inline constexpr std::uint16_t kInstanceLockPort = 59421;

// Binds 127.0.0.1:port and puts the socket into the listening state. Returns the socket, which the
// caller keeps open for the rest of the process and never accepts on, or -1 when the port cannot
// be had for any reason.
int acquire_instance_lock(std::uint16_t port = kInstanceLockPort);

}  // namespace nubo
