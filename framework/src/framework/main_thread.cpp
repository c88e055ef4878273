/*
 * Turns tasks into GLib idle sources that the main loop runs one by one, and keeps the UI thread's
 * id for comparison.
 */
#include "framework/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace tg::fw {
namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// GLib calls this when it drops the source, after the single run.
void drop_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main_thread(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                  drop_task);
}

bool on_main_thread() {
  return g_main_thread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void mark_main_thread() {
  g_main_thread.store(std::this_thread::get_id());
}

}  // namespace tg::fw
