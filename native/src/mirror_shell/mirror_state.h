#pragma once

// The mirror's managed state, as far as this build has it: the background flag. The open
// shelf folders, the sync-root connection and the hydration service join it with the mirror.

#include <atomic>

namespace tg::mirror_shell {

class MirrorState {
 public:
  // Background mode: closing the main window only hides it. Off at start.
  // Thread rule: any thread; stored with a full barrier, read without one.
  void set_background_flag(bool on) { background_.store(on, std::memory_order_seq_cst); }
  [[nodiscard]] bool background() const { return background_.load(std::memory_order_relaxed); }

  // Ends the sync-root connection with its watcher and hydration keeper. Never fails and is
  // safe when nothing is connected, which, until the mirror connects, is always.
  void disconnect() {}

 private:
  std::atomic<bool> background_{false};
};

}  // namespace tg::mirror_shell
