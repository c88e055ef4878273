// The mounted filter's notices to the kernel: what the provider changed in the backing folder
// (and what a walk made worth listing again) is forgotten by the kernel's caches.

#include <fcntl.h>
#include <sys/stat.h>

#include "cloudfiles/fuse_connection.h"

namespace tg::cloudfiles::detail {

// ----------------------------------------------------------------------------------------------
// Notices to the kernel

void MountedConnection::changed(std::string_view path_view, Change change) {
  const bool entry = change == Change::entry;
  const Answering life(life_);
  std::string path(path_view);
  if (path == root_) {
    path = ".";
  } else if (path.size() > root_.size() && path.starts_with(root_) && path[root_.size()] == '/') {
    path = path.substr(root_.size() + 1);
  } else if (path.starts_with("/")) {
    return;  // not below this root
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) path = ".";
  std::string parent = ".";
  std::string name;
  if (entry && path != ".") {
    const auto slash = path.rfind('/');
    parent = slash == std::string::npos ? "." : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  const std::string& target = entry && path != "." ? parent : path;
  UniqueFd fd(open_below(root_fd_, target, O_PATH));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return;  // no such folder: nothing cached either
  changed_node(st.st_ino, entry && path != "." ? std::optional(name) : std::nullopt,
               change != Change::attributes);
}

void MountedConnection::changed_node(ino_t ino, std::optional<std::string> name, bool pages) {
  std::optional<std::uint64_t> node;
  {
    std::lock_guard lock(mutex_);
    node = nodes_.node_of(ino);
  }
  if (!node) return;
  stale(*node);
  if (t_filter_thread) {
    // The kernel may hold a lock this very request waits under: notify from the ticker.
    std::lock_guard lock(mutex_);
    queued_notices_.push_back(Notice{*node, std::move(name), pages});
    tick_cv_.notify_all();
    return;
  }
  notify(*node, std::move(name), pages);
}
// The kernel marks a file's access time stale after every read it sends, and asks for the
// file's attributes again at its next stat: one request per file when a tree is walked a second
// time. Dropping the folder's cached listing after such reads lets the next listing bring the
// attributes of all its files in a few replies instead. It is dropped once its files had enough
// reads to be worth listing again (one per 32 entries: a reply carries some 30), so reading one
// note of a large folder does not cost the whole folder's listing.
void MountedConnection::relist_after_read(std::uint64_t node) {
  std::lock_guard lock(mutex_);
  const auto parent = nodes_.parent(node);
  if (!parent) return;
  const auto listed = listed_.find(*parent);
  if (listed == listed_.end() || ++listed->second.reads * 32 < listed->second.entries) return;
  listed_.erase(listed);
  // From the ticker, as every notice sent while the kernel may be waiting on this thread.
  queued_notices_.push_back(Notice{*parent, std::nullopt, true});
  tick_cv_.notify_all();
}

void MountedConnection::notify(std::uint64_t node, std::optional<std::string> name, bool pages) {
  if (closed_.load() || session_ == nullptr) return;
  if (name) {
    (void)fuse_lowlevel_notify_inval_entry(session_, node, name->c_str(), name->size());
  }
  if (pages) {
    std::lock_guard lock(mutex_);
    const std::optional<ino_t> ino = nodes_.ino(node);
    if (ino && fetch_of_.contains(*ino)) {
      pages_after_fetch_.insert(*ino);
      pages = false;
    }
  }
  // An offset below 0 drops the attributes alone and never touches a page.
  (void)fuse_lowlevel_notify_inval_inode(session_, node, pages ? 0 : -1, 0);
}

}  // namespace tg::cloudfiles::detail
