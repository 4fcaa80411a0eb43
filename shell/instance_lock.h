// One running copy per user: an exclusive lock on a file in the user's runtime folder. The kernel
// drops the lock when the process ends however it ends, so a crash never leaves a stale lock
// behind, and another account (or any program of it) cannot take this user's lock, because the
// runtime folder is this user's own.
//
// The loopback port the program used to hold as its lock is still held while it can be had: a
// connection to it is queued and never answered, which tells tools and tests that a copy runs.
// Whoever else holds it changes nothing. Called once, from the start-up thread.
#pragma once

#include <cstdint>
#include <string>

namespace nubo {

inline constexpr std::uint16_t kInstanceLockPort = 59421;
inline constexpr const char* kInstanceLockFile = "nubo.lock";

// Takes the lock on `folder`/nubo.lock (the folder is made 0700 when missing). Returns the open
// descriptor, which the caller keeps for the rest of the process, or -1 when another process
// holds the lock or the file cannot be had.
int acquire_instance_lock(const std::string& folder);

// Binds 127.0.0.1:port and puts the socket into the listening state, never accepted on. Returns
// the socket, or -1 when the port cannot be had for any reason.
int hold_instance_port(std::uint16_t port = kInstanceLockPort);

}  // namespace nubo
