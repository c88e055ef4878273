#pragma once

// Changes under a folder tree, read from inotify: one watch per folder, added as folders appear,
// each new folder listed right after its watch is added (entries made before the watch existed
// are reported as added), and an overflow of the kernel's queue reported as lost changes. Which
// folders are worth a watch is the caller's rule; folders it declines, and everything below
// them, get none.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sys/handle.h"

namespace tg::mirror::sys {

enum class ChangeAction { added = 1, removed = 2, modified = 3, renamed_old = 4, renamed_new = 5 };

// One change: what happened and to which path, relative to the watched root with "/" between
// names ("shelf/notes/a.md"). The root itself is the empty path.
struct ChangeRecord {
  ChangeAction action = ChangeAction::modified;
  std::string path;
};

// One read of changes. `lost`: the kernel dropped changes (its queue overflowed, or a folder could
// not be watched for want of room). `malformed`: the read could not be decoded whole.
struct ChangeBatch {
  std::vector<ChangeRecord> records;
  bool lost = false;
  bool malformed = false;
};

// Thread rule: owned by one thread; only `wake` may be called from another.
class FolderChanges {
 public:
  // Whether changes inside the folder at a relative path are worth a watch.
  using WatchRule = std::function<bool(std::string_view relative_path)>;

  // Opens the tree at `root` and watches the root itself. Nothing below it is watched until
  // `watch_all`. A root that is a link is resolved once, here, to the folder it names.
  [[nodiscard]] static SysResult<std::unique_ptr<FolderChanges>> open(std::string_view root,
                                                                      WatchRule rule);
  ~FolderChanges();
  FolderChanges(const FolderChanges&) = delete;
  FolderChanges& operator=(const FolderChanges&) = delete;

  // Walks the tree and watches every folder the rule accepts that has no watch yet. False when
  // the system had no room for a watch.
  bool watch_all();

  enum class Wake { changes, woken, timeout };
  // Blocks until changes are queued, `wake` is called, or `timeout` passes (none: forever).
  Wake wait(std::optional<std::chrono::milliseconds> timeout);
  // Waits `wait` whatever changes arrive meanwhile (they stay queued); true when `wake` ended
  // it early.
  bool pause(std::chrono::milliseconds wait);
  // Ends a `wait` or a `pause` at once, now or the next time it is called. Thread-safe.
  void wake() noexcept;

  // Reads what is queued, up to one buffer of 64 KiB. An empty batch when nothing is queued;
  // an error when the read fails.
  [[nodiscard]] SysResult<ChangeBatch> read_batch();

  [[nodiscard]] std::size_t watched_folders() const noexcept { return nodes_.size(); }

 private:
  struct Node {
    int parent = -1;  // -1 for the root, -2 while detached by a rename in progress
    std::string name;
    std::unordered_map<std::string, int> children;
  };

  FolderChanges(std::string root, WatchRule rule, int inotify, int wake);
  std::optional<std::string> path_of(int wd) const;
  // Watches the folder `name` in the watched folder `parent`; with `added`, lists it and reports
  // what it holds as added. False when the system had no room for a watch.
  bool add_folder(int parent, const std::string& name, const std::string& path, ChangeBatch* added);
  void link(int wd, int parent, const std::string& name);
  void detach(int wd);
  void forget_tree(int wd, bool remove_watch);

  std::string root_;
  WatchRule rule_;
  int inotify_ = -1;
  int wake_ = -1;
  int root_wd_ = -1;
  std::unordered_map<int, Node> nodes_;
  std::unordered_map<std::uint32_t, int> renaming_;  // rename cookie -> folder leaving its place
};

// Names a thread (at most 15 bytes), as process listings show it.
void name_thread(std::thread& thread, const char* name) noexcept;

}  // namespace tg::mirror::sys
