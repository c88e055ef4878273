/*
 * Keeps a process-wide table of held root folders, so that paths at or below a root can be reached
 * through an open descriptor, and changes there can be told to the root's listener.
 * RootAnchor::hold adds an entry, listen gives it callbacks, and the anchor's end removes it. The
 * changed functions turn a descriptor back into a path to find the listener, or go by inode when
 * no path can be had. Lookups share the lock and changes to the table take it alone; callbacks run
 * after it is released.
 */
#include "sys/anchor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tg::mirror::sys {
namespace {

// Shared pointers let a lookup copy what it needs under the lock and go on using it after the
// entry is removed.
struct Entry {
  std::uint64_t id;
  std::string root;
  std::shared_ptr<const UniqueFd> folder;
  std::shared_ptr<const RootAnchor::Listener> listener;
};

struct Table {
  std::shared_mutex mutex;
  std::vector<Entry> entries;
  // Mirrors entries.size() so that callers can skip the lock when nothing is anchored. It has to
  // be stored after every change to the number of entries.
  std::atomic<std::size_t> count{0};
  std::uint64_t next_id = 1;
};

Table& table() {
  // Never destroyed: threads may still open paths while the process ends.
  static Table* const instance = new Table;
  return *instance;
}

std::string_view trimmed(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return root;
}

// Id 0 stands for an anchor that holds nothing, which is why next_id starts at 1. An id whose
// entry hold has since replaced matches nothing, so an older anchor ending late leaves the newer
// entry alone.
void release(std::uint64_t id) {
  if (id == 0) return;
  Table& t = table();
  const std::unique_lock lock(t.mutex);
  std::erase_if(t.entries, [&](const Entry& entry) { return entry.id == id; });
  t.count.store(t.entries.size());
}

}  // namespace

std::optional<std::string> path_of_descriptor(int fd) {
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
  // readlink cuts a long target without saying so, so a result that fills the buffer is treated as
  // cut: 4095 bytes are accepted, 4096 are not. Callers then fall back to the inode.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

namespace {

// The listener of the anchored root that holds `path`, and the path below the root.
std::shared_ptr<const RootAnchor::Listener> listener_of(std::string_view path, std::string& below) {
  Table& t = table();
  const std::shared_lock lock(t.mutex);
  for (const Entry& entry : t.entries) {
    if (!entry.listener || !path.starts_with(entry.root)) continue;
    std::string_view rest = path.substr(entry.root.size());
    // The prefix must end at a folder boundary: with root "/a/mirror", the path "/a/mirror2"
    // leaves "2" and is passed over.
    if (!rest.empty() && rest.front() != '/') continue;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    below = std::string(rest);
    return entry.listener;
  }
  return nullptr;
}

}  // namespace

// Swaps the pointer and leaves the old listener untouched, so a callback already running finishes
// on it. If the entry has been replaced, nothing happens.
void RootAnchor::listen(Listener listener) {
  Table& t = table();
  const std::unique_lock lock(t.mutex);
  for (Entry& entry : t.entries) {
    if (entry.id == id_) entry.listener = std::make_shared<const Listener>(std::move(listener));
  }
}

namespace {

// The listeners of the anchored roots on the device of `fd`, with its inode: for a place no
// path can name (deeper below its root than a path reaches), which only its inode tells apart.
std::vector<std::shared_ptr<const RootAnchor::Listener>> listeners_by_device(int fd, ino_t& ino) {
  std::vector<std::shared_ptr<const RootAnchor::Listener>> out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return out;
  ino = st.st_ino;
  Table& t = table();
  const std::shared_lock lock(t.mutex);
  for (const Entry& entry : t.entries) {
    struct stat root {};
    // A shared device does not prove that the place lies below this root, so a listener can be
    // told of inodes outside its tree.
    if (entry.listener && ::fstat(entry.folder->get(), &root) == 0 && root.st_dev == st.st_dev) {
      out.push_back(entry.listener);
    }
  }
  return out;
}

}  // namespace

void changed_entry_at(int folder_fd, std::string_view name) noexcept {
  if (table().count.load(std::memory_order_relaxed) == 0) return;
  try {
    const std::optional<std::string> folder = path_of_descriptor(folder_fd);
    if (!folder) {
      // A name with folders in it (the rest of a path below `folder_fd`): its own folder holds
      // the entry.
      UniqueFd own;
      int holder = folder_fd;
      if (const std::size_t slash = name.rfind('/');
          slash != std::string_view::npos && slash != 0) {
        // For "a/b/c" this opens "a/b" and leaves "c" as the name. O_PATH is enough because the
        // descriptor is only used for fstat.
        own.reset(::openat(folder_fd, std::string(name.substr(0, slash)).c_str(),
                           O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!own.valid()) return;
        holder = own.get();
        name.remove_prefix(slash + 1);
      }
      ino_t ino = 0;
      for (const auto& listener : listeners_by_device(holder, ino)) {
        // "." or an empty name means the folder itself, which is told by its own inode and not as
        // an entry in a holder.
        if (name != "." && !name.empty() && listener->entry_in) listener->entry_in(ino, name);
        if ((name == "." || name.empty()) && listener->file_ino) listener->file_ino(ino);
      }
      return;
    }
    std::string below;
    const auto listener = listener_of(*folder, below);
    if (!listener || !listener->entry) return;
    // The slash is added only below the root: folder "a" and name "b" give "a/b", while the root
    // itself gives just "b".
    if (name != "." && !name.empty()) below += (below.empty() ? "" : "/") + std::string(name);
    listener->entry(below);
  } catch (...) {
    // A change not told only leaves a cache to expire by itself.
  }
}

namespace {

// `bytes` picks between the content and attribute callbacks. The inode route is taken only when no
// path can be read; a path outside the anchored roots is told to nobody.
void changed_file_or_attributes(int file_fd, bool bytes) noexcept {
  if (table().count.load(std::memory_order_relaxed) == 0) return;
  try {
    const std::optional<std::string> file = path_of_descriptor(file_fd);
    if (!file) {
      ino_t ino = 0;
      for (const auto& listener : listeners_by_device(file_fd, ino)) {
        if (bytes && listener->file_ino) listener->file_ino(ino);
        if (!bytes && listener->attributes_ino) listener->attributes_ino(ino);
      }
      return;
    }
    std::string below;
    const auto listener = listener_of(*file, below);
    if (!listener) return;
    if (bytes && listener->file) listener->file(below);
    if (!bytes && listener->attributes) listener->attributes(below);
  } catch (...) {
  }
}

}  // namespace

void changed_file(int file_fd) noexcept {
  changed_file_or_attributes(file_fd, true);
}

void changed_attributes(int file_fd) noexcept {
  changed_file_or_attributes(file_fd, false);
}

SysResult<RootAnchor> RootAnchor::hold(std::string_view root, int folder_fd) {
  // The anchor gets its own descriptor, so the caller may close the one passed in. A failure here
  // returns before the table is touched.
  const int fd = fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return error_from_errno(errno);
  auto folder = std::make_shared<const UniqueFd>(fd);
  Table& t = table();
  const std::unique_lock lock(t.mutex);
  const std::string key(trimmed(root));
  // Keeps one entry per root. The replaced entry's listener goes with it, so listen must be called
  // again on the new anchor.
  std::erase_if(t.entries, [&](const Entry& entry) { return entry.root == key; });
  const std::uint64_t id = t.next_id++;
  t.entries.push_back({id, key, std::move(folder), nullptr});
  t.count.store(t.entries.size());
  return RootAnchor(id);
}

RootAnchor& RootAnchor::operator=(RootAnchor&& other) noexcept {
  if (this != &other) {
    release(id_);
    // Zeroing the source keeps its destructor from releasing the entry that now belongs here.
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

RootAnchor::~RootAnchor() {
  release(id_);
}

std::optional<Anchored> anchored(std::string_view path) {
  Table& t = table();
  if (t.count.load(std::memory_order_relaxed) == 0) return std::nullopt;
  const std::shared_lock lock(t.mutex);
  for (const Entry& entry : t.entries) {
    if (!path.starts_with(entry.root)) continue;
    std::string_view rest = path.substr(entry.root.size());
    // Taking "/" off "/etc" leaves "etc" with no slash in front, so the boundary test is waived
    // for that root.
    if (!rest.empty() && rest.front() != '/' && entry.root != "/") continue;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return Anchored{entry.folder, rest.empty() ? std::string(".") : std::string(rest)};
  }
  return std::nullopt;
}

// The caller must hold `keep` for as long as it uses the path. With root "/r" on descriptor 7,
// "/r/a" becomes "/proc/self/fd/7/a"; an unanchored path comes back unchanged and `keep` is not
// touched.
std::string anchored_path(std::string_view path, std::shared_ptr<const UniqueFd>& keep) {
  std::optional<Anchored> found = anchored(path);
  if (!found) return std::string(path);
  keep = found->folder;
  // Always a name after the link, "." for the root itself, so that a call told not to follow
  // a final link (a watch's IN_DONT_FOLLOW) still goes through it.
  return "/proc/self/fd/" + std::to_string(found->folder->get()) + "/" + found->rest;
}

}  // namespace tg::mirror::sys
