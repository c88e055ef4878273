#include "sys/calls.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>

#include "base/long_paths.h"
#include "sys/anchor.h"
#include "sys/faults.h"

namespace tg::mirror::sys::calls {
namespace {

// Fails the call when the hook says so. The hook sees the entry's own name, also when the call
// is given a whole path.
bool refused(faults::Call call, const char* name) noexcept {
  std::string_view entry = name == nullptr ? "" : name;
  if (const std::size_t slash = entry.rfind('/'); slash != std::string_view::npos) {
    entry.remove_prefix(slash + 1);
  }
  const int error = faults::injected(call, entry);
  if (error == 0) return false;
  errno = error;
  return true;
}

// Tells the connected root's filter, if the entry lies below one, that it changed; errno is
// kept for the caller.
void tell_entry(int dir, const char* name) noexcept {
  const int saved = errno;
  if (dir == AT_FDCWD && name != nullptr && name[0] == '/') {
    std::string_view path = name;
    const std::size_t slash = path.rfind('/');
    std::shared_ptr<const UniqueFd> keep;
    const std::string parent =
        anchored_path(slash == 0 ? std::string_view("/") : path.substr(0, slash), keep);
    const int folder = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      changed_entry_at(folder, path.substr(slash + 1));
      ::close(folder);
    }
  } else if (name != nullptr) {
    changed_entry_at(dir, name);
  }
  errno = saved;
}

}  // namespace

int openat(int dir, const char* name, int flags, mode_t mode) noexcept {
  if (refused(faults::Call::open, name)) return -1;
  const auto open_one = [mode](int in, const char* what, int how) {
    int fd;
    do fd = ::openat(in, what, how | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 && (how & (O_CREAT | O_TMPFILE)) == O_CREAT) tell_entry(in, what);
    return fd;
  };
  // An absolute path at or below a connected root opens below its held folder, not the mount,
  // a stretch at a time where it lies deeper than one call reaches.
  if (dir == AT_FDCWD && name != nullptr && name[0] == '/') {
    if (const std::optional<Anchored> below = anchored(name)) {
      return base::open_in_stretches(below->folder->get(), below->rest, flags, open_one);
    }
  }
  return open_one(dir, name, flags);
}

ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) noexcept {
  if (refused(faults::Call::read, nullptr)) return -1;
  ssize_t got;
  do got = ::pread(fd, buffer, count, offset);
  while (got < 0 && errno == EINTR);
  return got;
}

ssize_t write(int fd, const void* buffer, std::size_t count) noexcept {
  if (refused(faults::Call::write, nullptr)) return -1;
  ssize_t put;
  do put = ::write(fd, buffer, count);
  while (put < 0 && errno == EINTR);
  if (put > 0) {
    const int saved = errno;
    changed_file(fd);
    errno = saved;
  }
  return put;
}

int fsync(int fd) noexcept {
  if (refused(faults::Call::fsync, nullptr)) return -1;
  int result;
  do result = ::fsync(fd);
  while (result < 0 && errno == EINTR);
  return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  if (refused(faults::Call::rename, from)) return -1;
  const int result = ::renameat2(from_dir, from, to_dir, to, flags);
  if (result == 0) {
    tell_entry(from_dir, from);
    tell_entry(to_dir, to);
  }
  return result;
}

int unlinkat(int dir, const char* name, int flags) noexcept {
  if (refused(faults::Call::unlink, name)) return -1;
  const int result = ::unlinkat(dir, name, flags);
  if (result == 0) tell_entry(dir, name);
  return result;
}

int mkdirat(int dir, const char* name, mode_t mode) noexcept {
  if (refused(faults::Call::mkdir, name)) return -1;
  const int result = ::mkdirat(dir, name, mode);
  if (result == 0) tell_entry(dir, name);
  return result;
}

int open_beneath(int dir, const char* relative, int flags) noexcept {
  if (refused(faults::Call::open, relative)) return -1;
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  long fd;
  // EAGAIN: a rename elsewhere raced the walk; a few tries, then its error stands.
  int tries = 0;
  do fd = syscall(SYS_openat2, dir, relative, &how, sizeof how);
  while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 8)));
  if (fd < 0 && errno == ENOSYS) {
    // A kernel before 5.6: the last name is still never followed.
    return openat(dir, relative, flags | O_NOFOLLOW);
  }
  return static_cast<int>(fd);
}

int open_by_handle_at(int mount_fd, void* handle, int flags) noexcept {
  if (refused(faults::Call::open_by_id, nullptr)) return -1;
  int fd;
  do
    fd = ::open_by_handle_at(mount_fd, static_cast<struct file_handle*>(handle), flags | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int inotify_add_watch(int inotify, const char* path, std::uint32_t mask) noexcept {
  if (refused(faults::Call::watch, path)) return -1;
  std::shared_ptr<const UniqueFd> keep;
  std::string reached = anchored_path(path, keep);
  UniqueFd above;
  if (reached.size() >= PATH_MAX) {
    // Deeper than one path reaches: the folder above opens a stretch at a time, and the watch
    // goes through it by the last name.
    const std::string_view whole = path;
    const std::size_t slash = whole.rfind('/');
    if (slash == std::string_view::npos || slash == 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    above.reset(
        openat(AT_FDCWD, std::string(whole.substr(0, slash)).c_str(), O_PATH | O_DIRECTORY));
    if (!above.valid()) return -1;
    reached =
        "/proc/self/fd/" + std::to_string(above.get()) + "/" + std::string(whole.substr(slash + 1));
  }
  return ::inotify_add_watch(inotify, reached.c_str(), mask);
}

ssize_t read_changes(int inotify, void* buffer, std::size_t count) noexcept {
  if (refused(faults::Call::changes, nullptr)) return -1;
  ssize_t got;
  do got = ::read(inotify, buffer, count);
  while (got < 0 && errno == EINTR);
  return got;
}

void close(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

}  // namespace tg::mirror::sys::calls
