#pragma once

// A change watch for one walk of a folder tree: each folder is watched, through the descriptor
// the walk listed it with, just before it is listed, and after the walk the queue is read once
// without waiting. Any change, a dropped queue or a failed read means the tree moved under the
// walk. Folders the walk does not enter get no watch.

#include <cstdint>

#include "sys/handle.h"

namespace tg::mirror::sys {

// Thread rule: owned by one thread.
class ScanWatch {
 public:
  // A fresh watch with nothing watched yet.
  [[nodiscard]] static SysResult<ScanWatch> start();

  ScanWatch(ScanWatch&&) noexcept = default;
  ScanWatch& operator=(ScanWatch&&) noexcept = default;

  // Watches the open folder `folder` (opened for listing, not path-only) for names made, removed
  // or renamed in it, and for changes to the contents and attributes of what it holds. When the
  // system has no room for another watch the error is Win32 4 or 8 (`out_of_room` tells).
  [[nodiscard]] SysResult<void> add(const Handle& folder);
  // True when the error of `add` means the system had no room for the watch.
  [[nodiscard]] static bool out_of_room(const SysError& error) noexcept;

  // True when anything changed since the first watch was added, the kernel dropped changes, or
  // the queue could not be read. Never waits.
  [[nodiscard]] bool changed();

 private:
  explicit ScanWatch(UniqueFd inotify) : inotify_(std::move(inotify)) {}
  UniqueFd inotify_;
};

}  // namespace tg::mirror::sys
