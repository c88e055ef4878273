#pragma once

// The folder watcher: one "mirror-watch" thread per connected mirror root that adds 1 to
// `changes` for every batch of changes under the root that holds one the page must see. It
// counts only; what changed is for the page's next scan to find.
//
//   reading ──batch──> judge ──> reading
//      │  ├─failed read──> count, wait 5 s (changes stay queued) ──> reading
//      │  └─no room for a watch──> count, read on, walk again 5 s later
//      └─stop──> finished

#include <memory>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "watch/change_counters.h"

namespace tg::mirror::watch {

// A running watcher; dropping it stops it.
class FolderWatch {
 public:
  FolderWatch() = default;
  FolderWatch(FolderWatch&&) noexcept = default;
  FolderWatch& operator=(FolderWatch&& other) noexcept;
  ~FolderWatch();

  [[nodiscard]] bool running() const noexcept { return thread_.joinable(); }

  struct State;

 private:
  friend Result<FolderWatch> start_watch(std::string_view, std::shared_ptr<ChangeCounters>);
  friend void stop_watch(FolderWatch&);
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Starts watching `root`. Every folder below it has its watch when this answers (the walk runs
// on the calling thread). Errors: "watching {root}: {error}" when the root cannot be opened or
// watched, "watching: {error}" when the thread cannot be started.
[[nodiscard]] Result<FolderWatch> start_watch(std::string_view root,
                                              std::shared_ptr<ChangeCounters> counters);

// Stops the watcher and waits for its thread, at most about 2 seconds; a thread still busy
// then (deep in a slow file system) is let go and ends by itself. Stopping twice does nothing.
// Thread rule: any thread but the watcher's own.
void stop_watch(FolderWatch& watch);

}  // namespace tg::mirror::watch
