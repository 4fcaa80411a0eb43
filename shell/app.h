// The program's entry: one running copy, the shared state, the host calls, the shell.
#pragma once

namespace nubo {

// Never returns: the process ends from the event loop on an exit request, at once (status 0)
// when another copy runs, or with a fatal start-up error.
[[noreturn]] void run();

}  // namespace nubo
