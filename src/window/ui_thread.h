// Handing work from pool threads to the UI thread.
#pragma once

#include <functional>

namespace qv {

// Queues `task` on the UI thread's main loop. Unlike g_main_context_invoke it never runs
// the task on the calling thread, not even once the loop has ended (it then never runs),
// so WebKit and GTK objects are only ever touched on the UI thread.
void post_to_ui(std::function<void()> task);

}  // namespace qv
