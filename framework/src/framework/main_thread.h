#pragma once

// The UI thread: the one thread that owns every window, web view and GTK object.

#include <functional>

namespace tg::fw {

// Queues `task` to run on the UI thread's event loop, after what is already queued.
// Thread rule: any thread. A task queued after the application exited never runs.
void post_to_main_thread(std::function<void()> task);

// Records the calling thread as the UI thread; the builder does, before anything else.
void mark_main_thread();

// Whether the caller is the UI thread.
[[nodiscard]] bool on_main_thread();

}  // namespace tg::fw
