#pragma once

// The mirror's managed state, as far as this build has it: the background flag and the open
// shelf folders. The sync-root connection and the hydration service join it with the mirror.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tg::mirror::staging {
class ShelfFolder;
}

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

  // The open shelf folders, by folder name. The lock is held for one lookup or change only,
  // never across disk work: whoever works on a folder holds its own reference, so closing it
  // never disturbs the work. Thread rule: any thread.
  [[nodiscard]] Result<std::shared_ptr<mirror::staging::ShelfFolder>> shelf_folder(
      std::string_view name) const {
    const std::lock_guard lock(shelves_mutex_);
    const auto found = shelves_.find(name);
    if (found == shelves_.end()) return Error{"shelf folder " + std::string(name) + " is not open"};
    return found->second;
  }
  // Puts `shelf` in place under `name`, replacing any folder open under it.
  void put_shelf(std::string name, std::shared_ptr<mirror::staging::ShelfFolder> shelf) {
    const std::lock_guard lock(shelves_mutex_);
    shelves_[std::move(name)] = std::move(shelf);
  }
  // True when a folder was open under `name`.
  bool close_shelf(std::string_view name) {
    std::shared_ptr<mirror::staging::ShelfFolder> closed;
    const std::lock_guard lock(shelves_mutex_);
    const auto found = shelves_.find(name);
    if (found == shelves_.end()) return false;
    closed = std::move(found->second);
    shelves_.erase(found);
    return true;
  }
  [[nodiscard]] bool is_open(std::string_view name) const {
    const std::lock_guard lock(shelves_mutex_);
    return shelves_.find(name) != shelves_.end();
  }

 private:
  std::atomic<bool> background_{false};
  mutable std::mutex shelves_mutex_;
  std::map<std::string, std::shared_ptr<mirror::staging::ShelfFolder>, std::less<>> shelves_;
};

}  // namespace tg::mirror_shell
