#include "common/process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace nubo::common {

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness: nothing secret can be made safely
    }
    got += static_cast<size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

void stop_on_signals(std::function<void()> on_signal) {
  // Block the signals in this thread (and every thread started after it) and wait for them on a
  // thread of our own, where stopping servers is allowed.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, on_signal = std::move(on_signal)] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    on_signal();
    // A second signal while shutting down ends the process at once.
    if (sigwait(&set, &sig) == 0) std::_Exit(128 + sig);
  }).detach();
}

}  // namespace nubo::common
