// The GTK main loop as a queue of jobs: how any thread hands work to the main thread.
#pragma once

#include <functional>

namespace nubo::gtk {

// Runs `job` on the main thread after every job queued before it. Safe from any thread; a job
// queued after the loop has ended never runs (and is released with the process).
void post_main(std::function<void()> job);

}  // namespace nubo::gtk
