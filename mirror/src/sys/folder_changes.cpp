/*
 * Watches a folder tree with inotify and turns its events into batches of changes, with paths
 * relative to the root. Each watch is a node that knows its parent and its own name, so a path is
 * worked out by walking up. The root is watched on opening, watch_all adds the folders below that
 * the rule accepts, and read_batch keeps the nodes in step with the events it reads. An eventfd
 * lets wake end a wait or a pause early.
 */
#include "sys/folder_changes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/calls.h"
#include "sys/faults.h"
#include "sys/paths.h"

namespace tg::mirror::sys {
namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make the add fail if a file or a link has taken the folder's name
// since it was listed. IN_EXCL_UNLINK stops events for entries already unlinked but still open.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr std::size_t batch_bytes = 65'536;

ChangeAction action_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return ChangeAction::added;
  if (mask & IN_DELETE) return ChangeAction::removed;
  if (mask & IN_MOVED_FROM) return ChangeAction::renamed_old;
  if (mask & IN_MOVED_TO) return ChangeAction::renamed_new;
  return ChangeAction::modified;
}

// ENOSPC is how inotify reports that the user's watch limit is reached.
bool short_of_room(int error) {
  return error == ENOSPC || error == ENOMEM;
}

std::string child_path(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

struct Listed {
  std::string name;
  bool folder;
};

std::vector<Listed> list(const std::string& path) {
  std::vector<Listed> out;
  const int fd = calls::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return out;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    calls::close(fd);
    return out;
  }
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = fstatat(dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), folder});
  }
  closedir(listing);
  return out;
}

}  // namespace

SysResult<std::unique_ptr<FolderChanges>> FolderChanges::open(std::string_view root,
                                                              WatchRule rule) {
  // A root reached through a link is watched at the folder the link names, resolved once here:
  // the kernel's watches hold folders, not names, and a link changed later is not followed.
  SysResult<std::string> resolved = resolve_path(long_path(root));
  if (!resolved) return resolved.error();
  const std::string& path = *resolved;
  // The root must be a folder we can list; the kernel's own checks give vaguer errors.
  SysResult<Handle> folder = open_entry(path, OpenMode::folder);
  if (!folder) return folder.error();
  const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return error_from_errno(errno);
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int error = errno;
    calls::close(inotify);
    return error_from_errno(error);
  }
  // From here the object owns both descriptors, so the failing return below closes them through
  // the destructor.
  std::unique_ptr<FolderChanges> changes(new FolderChanges(path, std::move(rule), inotify, wake));
  changes->root_wd_ = calls::inotify_add_watch(inotify, path.c_str(), watch_mask);
  if (changes->root_wd_ < 0) return error_from_errno(errno);
  changes->nodes_[changes->root_wd_] = Node{};
  return changes;
}

FolderChanges::FolderChanges(std::string root, WatchRule rule, int inotify, int wake)
    : root_(std::move(root)), rule_(std::move(rule)), inotify_(inotify), wake_(wake) {}

FolderChanges::~FolderChanges() {
  calls::close(inotify_);
  calls::close(wake_);
}

// Collects names from the folder up to the root, then joins them backwards: for b inside a, names
// holds b, a and the result is a/b. The root gives an empty path; a detached folder, or one below
// it, gives none.
std::optional<std::string> FolderChanges::path_of(int wd) const {
  std::vector<const std::string*> names;
  for (int at = wd; at != root_wd_;) {
    const auto node = nodes_.find(at);
    if (node == nodes_.end() || node->second.parent < 0) return std::nullopt;
    names.push_back(&node->second.name);
    at = node->second.parent;
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (!path.empty()) path += '/';
    path += **name;
  }
  return path;
}

void FolderChanges::link(int wd, int parent, const std::string& name) {
  detach(wd);
  Node& node = nodes_[wd];
  node.parent = parent;
  node.name = name;
  nodes_[parent].children[name] = wd;
}

void FolderChanges::detach(int wd) {
  const auto node = nodes_.find(wd);
  if (node == nodes_.end() || node->second.parent < 0) return;
  const auto parent = nodes_.find(node->second.parent);
  if (parent != nodes_.end()) {
    const auto child = parent->second.children.find(node->second.name);
    // The name may by now belong to another watch linked under it later, whose entry must stay.
    if (child != parent->second.children.end() && child->second == wd) {
      parent->second.children.erase(child);
    }
  }
  // A negative parent marks the node as cut off: path_of finds no way through it, yet its children
  // stay attached in case it is linked again.
  node->second.parent = -2;
}

void FolderChanges::forget_tree(int wd, bool remove_watch) {
  const auto node = nodes_.find(wd);
  if (node == nodes_.end() || wd == root_wd_) return;
  detach(wd);
  // Copied out because erasing the node destroys its map of children, which the recursion still
  // needs.
  std::vector<int> children;
  for (const auto& [name, child] : node->second.children) children.push_back(child);
  nodes_.erase(node);
  if (remove_watch) inotify_rm_watch(inotify_, wd);
  for (const int child : children) forget_tree(child, remove_watch);
}

bool FolderChanges::add_folder(int parent, const std::string& name, const std::string& path,
                               ChangeBatch* added) {
  const std::string absolute = join_path(root_, path);
  const int wd = calls::inotify_add_watch(inotify_, absolute.c_str(), watch_mask);
  if (wd < 0) {
    // A folder gone again, or one we may not read, has nothing to tell; a full table does.
    return !short_of_room(errno);
  }
  if (wd == root_wd_) return true;  // a link back to the root, or a bind mount of it
  // Within one inotify instance the kernel gives an inode one descriptor, so a folder already
  // watched comes back with its old number and its node is moved here.
  link(wd, parent, name);
  bool room = true;
  // Listed only after the watch is set: entries made earlier are found here, later ones arrive as
  // events, and one made in between may be reported twice. The opposite order would miss entries
  // made between the two steps.
  for (const Listed& entry : list(absolute)) {
    const std::string entry_path = child_path(path, entry.name);
    if (added != nullptr) added->records.push_back({ChangeAction::added, entry_path});
    if (entry.folder && rule_(entry_path)) {
      // With a report, every new folder below is new too; without one, an already watched
      // folder still gets walked so that folders made while watches were missing are found.
      room = add_folder(wd, entry.name, entry_path, added) && room;
    }
  }
  return room;
}

bool FolderChanges::watch_all() {
  bool room = true;
  for (const Listed& entry : list(root_)) {
    if (entry.folder && rule_(entry.name)) {
      // The call stands left of && so that the remaining folders are still tried after one found
      // no room.
      room = add_folder(root_wd_, entry.name, entry.name, nullptr) && room;
    }
  }
  return room;
}

FolderChanges::Wake FolderChanges::wait(std::optional<std::chrono::milliseconds> timeout) {
  pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
  const int wait_ms = timeout ? static_cast<int>(timeout->count()) : -1;
  int ready;
  do ready = poll(fds, 2, wait_ms);
  while (ready < 0 && errno == EINTR);
  // A wake wins when both are ready; the changes stay queued in inotify for the next wait. Reading
  // sets the eventfd back to zero, so several wakes before it count as one.
  if (ready > 0 && (fds[0].revents & POLLIN)) {
    std::uint64_t count;
    (void)::read(wake_, &count, sizeof count);
    return Wake::woken;
  }
  if (ready > 0) return Wake::changes;
  return Wake::timeout;
}

bool FolderChanges::pause(std::chrono::milliseconds wait) {
  pollfd fds[1] = {{wake_, POLLIN, 0}};
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Recomputed each round, so interrupted polls do not stretch the wait. Rounding up turns a
    // rest of 0.4 ms into 1 ms instead of 0, which would end the pause early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = poll(fds, 1, static_cast<int>(left.count()));
    if (ready > 0) {
      std::uint64_t count;
      (void)::read(wake_, &count, sizeof count);
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      // poll itself failing is no reason to spin: sleep out the rest.
      faults::sleep_for(left);
      return false;
    }
  }
}

void FolderChanges::wake() noexcept {
  const std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
}

SysResult<ChangeBatch> FolderChanges::read_batch() {
  alignas(inotify_event) char buffer[batch_bytes];
  ChangeBatch batch;
  ssize_t got;
  got = calls::read_changes(inotify_, buffer, sizeof buffer);
  if (got < 0) {
    if (errno == EAGAIN) return batch;
    return error_from_errno(errno);
  }
  const auto size = static_cast<std::size_t>(got);
  for (std::size_t at = 0; at < size;) {
    if (size - at < sizeof(inotify_event)) {
      batch.malformed = true;
      break;
    }
    inotify_event event;
    std::memcpy(&event, buffer + at, sizeof event);
    if (size - at - sizeof event < event.len) {
      batch.malformed = true;
      break;
    }
    // The kernel pads the name with zero bytes and counts them in len: a.md may come with len 16,
    // where strnlen gives 4 and the step to the next event is still 16 + 16 = 32 bytes.
    const std::string_view name(buffer + at + sizeof event,
                                strnlen(buffer + at + sizeof event, event.len));
    at += sizeof event + event.len;

    // An overflow event carries wd -1 and belongs to no folder, so it is handled before any
    // lookup.
    if (event.mask & IN_Q_OVERFLOW) {
      batch.lost = true;
      continue;
    }
    // The kernel has already dropped this watch, so there is none to remove.
    if (event.mask & IN_IGNORED) {
      forget_tree(event.wd, false);
      continue;
    }
    if (name.empty()) {
      // About a watched folder itself: its parent reports it, except for the root.
      if (event.wd == root_wd_ && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
        batch.records.push_back({ChangeAction::removed, std::string()});
      }
      continue;
    }
    const std::optional<std::string> folder = path_of(event.wd);
    if (!folder) continue;  // a folder that left the tree; its watch is on its way out
    const std::string path = child_path(*folder, name);
    batch.records.push_back({action_of(event.mask), path});
    if (!(event.mask & IN_ISDIR)) continue;

    Node& parent = nodes_[event.wd];
    const auto known = parent.children.find(std::string(name));
    if (event.mask & IN_MOVED_FROM) {
      if (known != parent.children.end()) {
        // Copied first, since detach erases the entry that known points at. The watch then waits
        // under the cookie that the matching IN_MOVED_TO carries.
        const int moving = known->second;
        detach(moving);
        renaming_[event.cookie] = moving;
      }
    } else if (event.mask & IN_MOVED_TO) {
      const auto moving = renaming_.find(event.cookie);
      if (moving != renaming_.end()) {
        const int wd = moving->second;
        renaming_.erase(moving);
        if (rule_(path)) {
          // Same watch, new place: folders below keep their nodes, and their paths follow because
          // path_of walks up through this one.
          link(wd, event.wd, std::string(name));
        } else {
          forget_tree(wd, true);
        }
      } else if (rule_(path)) {
        // From outside the tree or from a folder without a watch: new to us.
        batch.lost = !add_folder(event.wd, std::string(name), path, &batch) || batch.lost;
      }
    } else if (event.mask & IN_CREATE) {
      if (rule_(path)) {
        batch.lost = !add_folder(event.wd, std::string(name), path, &batch) || batch.lost;
      }
    }
  }
  // A folder renamed to a place outside the tree never arrives: stop watching it.
  for (const auto& [cookie, wd] : renaming_) forget_tree(wd, true);
  // Cookies do not outlive a batch: if the two halves of a rename fall into separate reads, the
  // folder is dropped here and, if the rule accepts it, added as new when the second half arrives.
  renaming_.clear();
  return batch;
}

// Linux takes at most 15 characters; a longer name is refused and the thread keeps its old one,
// with no sign to the caller.
void name_thread(std::thread& thread, const char* name) noexcept {
  pthread_setname_np(thread.native_handle(), name);
}

}  // namespace tg::mirror::sys
