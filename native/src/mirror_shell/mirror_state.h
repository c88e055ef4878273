#pragma once

// The mirror's managed state: the background flag, the change hints, the sync-root connection
// with its hydration service, and the open shelf folders.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mirror_shell/provider.h"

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

  // The counters every connection's callbacks and watcher count into; never reset.
  [[nodiscard]] const std::shared_ptr<mirror::watch::ChangeCounters>& hints() const {
    return hints_;
  }

  // Connects once: with a connection present, nothing happens. `make` runs under the
  // connection lock; the hydration lock is taken inside it (the one nesting: connection, then
  // hydration). A failure leaves no connection and no service. Thread rule: any thread.
  template <class Make>
  Result<void> connect(Make make) {
    const std::lock_guard lock(connection_mutex_);
    if (connection_) return {};
    Result<Connected> made = make();
    if (!made) return Error{made.error()};
    connection_ = std::move(made->connection);
    const std::lock_guard hydration_lock(hydration_mutex_);
    hydration_ = std::move(made->hydration);
    return {};
  }
  [[nodiscard]] bool is_connected() const {
    const std::lock_guard lock(connection_mutex_);
    return connection_ != nullptr;
  }
  // True while a connection's filter is mounted over the root.
  [[nodiscard]] bool is_mounted() const {
    const std::lock_guard lock(connection_mutex_);
    return connection_ != nullptr && connection_->mounted();
  }
  // A reference to the current connection's hydration service, or none.
  [[nodiscard]] std::shared_ptr<HydrationService> hydration_service() const {
    const std::lock_guard lock(hydration_mutex_);
    return hydration_;
  }

  // Ends the sync-root connection with its watcher, then lets go of the hydration service.
  // Never fails and is safe when nothing is connected. The two locks are taken one after the
  // other, never together.
  void disconnect() {
    std::unique_ptr<SyncRootConnection> connection;
    {
      const std::lock_guard lock(connection_mutex_);
      connection = std::move(connection_);
      connection.reset();  // dropped while the lock is held
    }
    std::shared_ptr<HydrationService> hydration;
    const std::lock_guard lock(hydration_mutex_);
    hydration = std::move(hydration_);
  }

  // How many shelf folders are open.
  [[nodiscard]] std::size_t open_count() const {
    const std::lock_guard lock(shelves_mutex_);
    return shelves_.size();
  }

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
  std::shared_ptr<mirror::watch::ChangeCounters> hints_ =
      std::make_shared<mirror::watch::ChangeCounters>();
  mutable std::mutex connection_mutex_;
  std::unique_ptr<SyncRootConnection> connection_;
  mutable std::mutex hydration_mutex_;
  std::shared_ptr<HydrationService> hydration_;
  mutable std::mutex shelves_mutex_;
  std::map<std::string, std::shared_ptr<mirror::staging::ShelfFolder>, std::less<>> shelves_;
};

}  // namespace tg::mirror_shell
