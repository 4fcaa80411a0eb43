// Process-wide helpers both servers need: secrets from the kernel and a clean stop on
// SIGINT/SIGTERM. random_hex may be called from any thread; it aborts the process when the kernel
// has no randomness to give (nothing secret can be made then).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace nubo::common {

// `bytes` random bytes from the kernel as lower-case hex (session ids, tokens, nonces).
std::string random_hex(size_t bytes);

// Installs SIGINT/SIGTERM handling that calls `on_signal` once, from an ordinary thread (not the
// signal handler), so it may stop HTTP servers and join threads; a second signal ends the process
// at once. Call it before starting any other thread: threads inherit the blocked signal mask, and
// one started earlier would take the signal itself. Returns immediately.
void stop_on_signals(std::function<void()> on_signal);

}  // namespace nubo::common
