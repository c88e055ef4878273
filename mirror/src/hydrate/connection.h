#pragma once

// A registered mirror root comes alive when the provider connects to it: from then on the
// filter calls the provider whenever a placeholder's bytes are needed, such a need is withdrawn,
// a file's bytes may be dropped, or something under the root is deleted or renamed. The guards
// keep other programs from deleting or moving the mirror's own places, and the counters tell
// the page that the disk changed.
//
// Connecting, in order: the folder checks; the registration must be ours; a dead mount of ours
// left at the root is detached; the root folder is opened and anchored (this layer reaches it
// below that descriptor from then on, never through the mount); the folder watcher starts;
// the filter connects (the root's lock, then the mount). Disconnecting, in order: the filter
// (every waiting request fails, the mount goes), the callbacks' context, the watcher, the anchor.
//
// Thread rule: connect and drop on any thread; callbacks arrive on the filter's threads and
// touch only the context (read-only), the atomic counters and the `Hydrator`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cloudfiles/filter.h"
#include "hydrate/hydrator.h"
#include "sys/anchor.h"
#include "watch/change_counters.h"
#include "watch/folder_watch.h"

namespace tg::mirror::hydrate {

// What every callback of one connection is given.
struct CallbackContext {
  std::string root;  // the root in the normal form callbacks compare in
  std::shared_ptr<watch::ChangeCounters> counters;
  std::shared_ptr<Hydrator> hydrator;
  std::uint32_t process_id = 0;  // this process
};

struct ConnectOptions {
  // Where the sync-root records and the root's lock live; none: the user's own.
  std::optional<cloudfiles::Places> places;
  bool mount = true;
  // The filter's patience with a fetch that gets neither bytes nor a progress report.
  std::chrono::milliseconds request_timeout{60'000};
};

class SyncRootConnection {
 public:
  ~SyncRootConnection();
  SyncRootConnection(const SyncRootConnection&) = delete;
  SyncRootConnection& operator=(const SyncRootConnection&) = delete;

  [[nodiscard]] bool mounted() const noexcept { return filter_ && filter_->mounted(); }
  [[nodiscard]] std::string why_not_mounted() const {
    return filter_ ? filter_->why_not_mounted() : std::string("not connected");
  }
  [[nodiscard]] const std::shared_ptr<CallbackContext>& context() const noexcept {
    return context_;
  }

 private:
  friend Result<std::unique_ptr<SyncRootConnection>> connect_sync_root(
      std::string_view, std::shared_ptr<watch::ChangeCounters>, std::shared_ptr<Hydrator>,
      ConnectOptions);
  SyncRootConnection() = default;
  sys::RootAnchor anchor_;
  watch::FolderWatch watch_;
  std::shared_ptr<CallbackContext> context_;
  std::shared_ptr<cloudfiles::FilterConnection> filter_;
};

[[nodiscard]] Result<std::unique_ptr<SyncRootConnection>> connect_sync_root(
    std::string_view folder, std::shared_ptr<watch::ChangeCounters> counters,
    std::shared_ptr<Hydrator> hydrator, ConnectOptions options = {});

// The callback table of a connection with `context`.
[[nodiscard]] cloudfiles::FilterCallbacks callback_table(std::shared_ptr<CallbackContext> context);

// Whether a callback comes from this process.
[[nodiscard]] bool from_this_process(const CallbackContext& context,
                                     const cloudfiles::CallbackInfo& info) noexcept;

}  // namespace tg::mirror::hydrate
