// The mounted filter's notices to the kernel: what the provider changed in the backing folder
// (and what a walk made worth listing again) is forgotten by the kernel's caches.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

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
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return;  // no such folder: nothing cached either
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

// Walks (grep -r, an indexer, a backup) read every file of a folder once, and a round trip to
// the filter per file costs far more than the bytes of a note. So the first read in a folder the
// kernel listed hands it the bytes of the folder's other small files whose bytes are all present
// and whose size the kernel was shown, and which the kernel never read or wrote (so it holds none
// of their pages). This runs on the reading thread before its answer: the kernel holds only that
// file's pages meanwhile, and that file is touched, so left out. Bytes handed over
// while anything changed (a write through the mount, the provider's notice) are taken back, so
// what the kernel keeps is never older than the backing file.
void MountedConnection::fill_folder(std::uint64_t node) {
  constexpr off_t kLargest = 64 * 1024;
  constexpr std::size_t kMostFiles = 512;
  constexpr std::size_t kMostBytes = 8u << 20;
  std::uint64_t folder = 0;
  std::uint64_t changes = 0;
  {
    std::lock_guard lock(mutex_);
    const auto parent = nodes_.parent(node);
    if (!parent) return;
    const auto listed = listed_.find(*parent);
    if (listed == listed_.end() || listed->second.filled) return;
    listed->second.filled = true;
    folder = *parent;
    changes = changes_;
  }
  if (closed_.load() || session_ == nullptr) return;
  Entry dir;
  if (open_node(folder, O_RDONLY | O_DIRECTORY, dir) != 0) return;
  DIR* stream = ::fdopendir(dir.fd.get());
  if (stream == nullptr) return;
  const int dir_fd = dir.fd.release();  // closedir closes it
  std::vector<std::uint64_t> handed;
  std::size_t bytes = 0;
  std::string data;
  while (const dirent* d = ::readdir(stream)) {
    if (d->d_type != DT_REG || handed.size() >= kMostFiles) continue;
    std::uint64_t child = 0;
    off_t shown_size = -1;
    {
      std::lock_guard lock(mutex_);
      const auto known = nodes_.node_of(d->d_ino);
      if (!known || touched_.contains(*known) || nodes_.parent(*known) != folder) continue;
      const auto kept = shown_.find(*known);
      if (kept == shown_.end()) continue;  // never shown, or changed since: its own read asks
      child = *known;
      shown_size = kept->second.st_size;
    }
    UniqueFd fd(
        ::openat(dir_fd, d->d_name, O_RDONLY | O_NONBLOCK | O_NOATIME | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_ino != d->d_ino || st.st_size <= 0 || st.st_size > kLargest ||
        st.st_size != shown_size || bytes + static_cast<std::size_t>(st.st_size) > kMostBytes) {
      continue;
    }
    const std::optional<Record> record = record_of(fd.get(), st);
    if (record &&
        (!record->all_present || record->size != static_cast<std::uint64_t>(st.st_size))) {
      continue;
    }
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n =
          ::pread(fd.get(), data.data() + got, data.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != data.size()) continue;
    fuse_bufvec buffer = FUSE_BUFVEC_INIT(data.size());
    buffer.buf[0].mem = data.data();
    {
      // Marked first: a read or write of it from now on is the kernel's own, never refilled.
      std::lock_guard lock(mutex_);
      if (!touched_.insert(child).second) continue;
    }
    if (fuse_lowlevel_notify_store(session_, child, 0, &buffer, FUSE_BUF_NO_SPLICE) == 0) {
      handed.push_back(child);
      bytes += data.size();
    }
  }
  ::closedir(stream);
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = changes_ != changes;
  }
  if (!changed) return;
  for (const std::uint64_t child : handed) notify(child, std::nullopt, true);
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
