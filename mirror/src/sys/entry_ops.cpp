#include "sys/entry_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "cloudfiles/placeholder.h"
#include "sys/anchor.h"
#include "sys/calls.h"
#include "sys/faults.h"
#include "sys/paths.h"

namespace tg::mirror::sys {
namespace {

SysError not_found() {
  return win32_error(win32::file_not_found);
}

// A handle with no folder: one opened only to read, or one whose entry was deleted.
SysError no_folder(const Handle& handle) {
  return handle.name().empty() ? not_found() : win32_error(win32::invalid_handle);
}

SysError folder_error(int error) {
  if (error == ENOENT || error == ENOTDIR)
    return SysError{0x80070000u | win32::path_not_found, error};
  return error_from_errno(error);
}

// Checks that `name` in `folder` is still the entry of `handle`.
SysResult<void> still_there(int folder, const std::string& name, const Handle& handle) {
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? not_found() : error_from_errno(errno);
  }
  if (st.st_dev != handle.device() || st.st_ino != handle.inode()) return not_found();
  return {};
}

constexpr std::string_view gone_prefix = ".tg-gone-";
constexpr std::string_view moving_prefix = ".tg-moving-";

// A name no one else picks: dot-named, so listings and scans pass over it for its short life.
// An entry under a "gone" name is on its way out and may be removed by a later sweep; one under
// a "moving" name is a person's entry between the two steps of a rename and is never removed.
std::string private_name(std::string_view prefix) {
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto now = static_cast<unsigned long long>(time(nullptr)) ^ getpid();
    for (unsigned i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string name(prefix);
  for (unsigned char byte : bytes) {
    name += digits[byte >> 4];
    name += digits[byte & 0xF];
  }
  return name;
}

UniqueFd open_folder_of(std::string_view path, SysError* error, std::string* name) {
  const PathParts parts = split_path(path);
  if (!is_plain_name(parts.name) || path.find('\0') != std::string_view::npos) {
    *error = win32_error(win32::invalid_name);
    return UniqueFd();
  }
  *name = parts.name;
  UniqueFd folder(calls::openat(AT_FDCWD, parts.parent.c_str(), O_PATH | O_DIRECTORY));
  if (!folder.valid()) *error = folder_error(errno);
  return folder;
}

bool folder_is_empty(int folder, const std::string& name) {
  const int fd = calls::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return true;  // the removal itself will tell
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    calls::close(fd);
    return true;
  }
  bool empty = true;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") {
      empty = false;
      break;
    }
  }
  closedir(listing);
  return empty;
}

bool is_gone_name(std::string_view name) noexcept {
  if (name.size() != gone_prefix.size() + 16 || name.substr(0, gone_prefix.size()) != gone_prefix) {
    return false;
  }
  for (const char c : name.substr(gone_prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes the leftover `name` in the open folder `fd` when its last change is at least `min_age`
// old; true when it is gone. A folder is removed only while empty: whatever someone put in it
// since stays.
bool remove_leftover(int fd, const std::string& name, std::chrono::seconds min_age) {
  struct stat st {};
  if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - st.st_ctim.tv_sec < min_age.count()) return false;
  return calls::unlinkat(fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0;
}

void set_read_only_at(int folder, const std::string& name, bool on, int depth) {
  // Only this user's own tree is walked; a depth this large is a loop of bind mounts.
  if (depth > 256) return;
  const UniqueFd entry(calls::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW));
  if (!entry.valid()) return;
  struct stat st {};
  if (fstat(entry.get(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    const UniqueFd listable(
        calls::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!listable.valid()) return;
    DIR* listing = fdopendir(dup(listable.get()));
    if (listing == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* child = readdir(listing)) {
      if (child->d_name[0] != '.') names.emplace_back(child->d_name);
    }
    closedir(listing);
    for (const std::string& child : names) set_read_only_at(listable.get(), child, on, depth + 1);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;  // links and special files are left alone
  if (cloudfiles::CfResult<cloudfiles::Record> record = cloudfiles::read_record(entry.get())) {
    // A placeholder's mode is its record's; the backing mode follows where bytes are present.
    const mode_t shown = record->shown_mode;
    if (((shown & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) == on) return;
    const mode_t next = on ? (shown & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (shown | S_IWUSR);
    if (cloudfiles::set_shown_mode(entry.get(), next)) changed_attributes(entry.get());
    return;
  }
  const bool read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  if (read_only == on) return;
  const mode_t mode = on ? (st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (st.st_mode | S_IWUSR);
  // Through the descriptor's /proc name, so the change reaches the inode examined above.
  const std::string path = "/proc/self/fd/" + std::to_string(entry.get());
  if (chmod(path.c_str(), mode & 07777) == 0) changed_attributes(entry.get());
}

}  // namespace

SysResult<void> rename_by_handle(Handle& handle, std::string_view target) {
  if (handle.parent_fd() < 0) return no_folder(handle);
  SysError error;
  std::string name;
  UniqueFd target_folder = open_folder_of(target, &error, &name);
  if (!target_folder.valid()) return error;

  if (SysResult<void> there = still_there(handle.parent_fd(), handle.name(), handle); !there) {
    return there;
  }
  if (calls::renameat2(handle.parent_fd(), handle.name().c_str(), target_folder.get(), name.c_str(),
                       RENAME_NOREPLACE) != 0) {
    return error_from_errno(errno);
  }
  if (!still_there(target_folder.get(), name, handle)) {
    // Another entry took the name between the check and the rename, and it is that entry that
    // moved: put it back and refuse.
    (void)calls::renameat2(target_folder.get(), name.c_str(), handle.parent_fd(),
                           handle.name().c_str(), RENAME_NOREPLACE);
    return not_found();
  }
  HandleAccess::moved_to(handle, std::move(target_folder), std::move(name));
  return {};
}

SysResult<void> rename_through_private_name(Handle& handle, std::string_view target) {
  if (handle.parent_fd() < 0) return no_folder(handle);
  const UniqueFd folder(calls::openat(handle.parent_fd(), ".", O_PATH | O_DIRECTORY));
  if (!folder.valid()) return error_from_errno(errno);
  const std::string original = handle.name();
  const std::string hidden =
      join_path("/proc/self/fd/" + std::to_string(folder.get()), private_name(moving_prefix));
  if (SysResult<void> first = rename_by_handle(handle, hidden); !first) return first;
  SysResult<void> second = rename_by_handle(handle, target);
  if (!second) {
    (void)calls::renameat2(handle.parent_fd(), handle.name().c_str(), folder.get(),
                           original.c_str(), RENAME_NOREPLACE);
    HandleAccess::moved_to(handle, UniqueFd(calls::openat(folder.get(), ".", O_PATH | O_DIRECTORY)),
                           original);
  }
  return second;
}

SysResult<void> move_file_write_through(std::string_view from, std::string_view to) {
  SysResult<Handle> handle = open_attributes(from);
  if (!handle) return handle.error();
  const UniqueFd old_folder(calls::openat(handle->parent_fd(), ".", O_PATH | O_DIRECTORY));
  if (SysResult<void> renamed = rename_by_handle(*handle, to); !renamed) return renamed;
  if (SysResult<void> flushed = flush_folder(handle->parent_fd()); !flushed) return flushed;
  if (old_folder.valid()) return flush_folder(old_folder.get());
  return {};
}

SysResult<void> delete_by_handle(Handle& handle) {
  const int folder = handle.parent_fd();
  if (folder < 0) return no_folder(handle);
  const std::string name = handle.name();
  if (SysResult<void> there = still_there(folder, name, handle); !there) return there;

  struct stat st {};
  if (fstat(handle.fd(), &st) != 0) return error_from_errno(errno);
  const bool is_folder = S_ISDIR(st.st_mode);
  // Checked first so that a full folder is never renamed away and back.
  if (is_folder && !folder_is_empty(folder, name)) return error_from_errno(ENOTEMPTY);

  const std::string hidden = private_name(gone_prefix);
  if (calls::renameat2(folder, name.c_str(), folder, hidden.c_str(), RENAME_NOREPLACE) != 0) {
    return error_from_errno(errno);
  }
  if (!still_there(folder, hidden, handle)) {
    (void)calls::renameat2(folder, hidden.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
    return not_found();
  }
  if (calls::unlinkat(folder, hidden.c_str(), is_folder ? AT_REMOVEDIR : 0) != 0) {
    const int error = errno;
    (void)calls::renameat2(folder, hidden.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
    return error_from_errno(error);
  }
  HandleAccess::forget_name(handle);
  return {};
}

SysResult<void> make_directory(std::string_view path) {
  SysError error;
  std::string name;
  const UniqueFd folder = open_folder_of(path, &error, &name);
  if (!folder.valid()) return error;
  if (calls::mkdirat(folder.get(), name.c_str(), 0777) != 0) return error_from_errno(errno);
  return {};
}

SysResult<void> flush_folder(int folder_fd) {
  const UniqueFd folder(calls::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) return error_from_errno(errno);
  if (calls::fsync(folder.get()) != 0) return error_from_errno(errno);
  return {};
}

void set_read_only(std::string_view path, bool on) {
  SysError error;
  std::string name;
  const UniqueFd folder = open_folder_of(path, &error, &name);
  if (folder.valid()) set_read_only_at(folder.get(), name, on, 0);
}

SysResult<void> hide_as_system(std::string_view path) {
  SysResult<Handle> handle = open_attributes(path);
  if (!handle) return handle.error();
  return {};
}

SysResult<std::vector<FolderEntry>> list_folder(const Handle& folder) {
  if (const int injected = faults::injected(faults::Call::list, folder.name())) {
    return error_from_errno(injected);
  }
  const int fd = calls::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return error_from_errno(errno);
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    calls::close(fd);
    return error_from_errno(error);
  }
  std::vector<FolderEntry> entries;
  errno = 0;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry out{std::string(name), entry->d_type == DT_DIR, entry->d_type == DT_LNK};
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        out.is_folder = S_ISDIR(st.st_mode);
        out.is_link = S_ISLNK(st.st_mode);
      }
    }
    entries.push_back(std::move(out));
    errno = 0;
  }
  const int error = errno;
  if (error == 0) {
    // Leftovers of deletes that were cut short go as the folder is listed.
    std::erase_if(entries, [&](const FolderEntry& entry) {
      return is_gone_name(entry.name) && remove_leftover(fd, entry.name, leftover_age);
    });
  }
  closedir(listing);
  if (error != 0) return error_from_errno(error);
  return entries;
}

std::size_t sweep_leftovers(const Handle& folder, std::chrono::seconds min_age) {
  const int fd = calls::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return 0;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    calls::close(fd);
    return 0;
  }
  std::vector<std::string> found;
  while (const dirent* entry = readdir(listing)) {
    if (is_gone_name(entry->d_name)) found.emplace_back(entry->d_name);
  }
  std::size_t removed = 0;
  for (const std::string& name : found) removed += remove_leftover(fd, name, min_age) ? 1 : 0;
  closedir(listing);
  return removed;
}

}  // namespace tg::mirror::sys
