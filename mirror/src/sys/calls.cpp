#include "sys/calls.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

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

}  // namespace

int openat(int dir, const char* name, int flags, mode_t mode) noexcept {
  if (refused(faults::Call::open, name)) return -1;
  int fd;
  do fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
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
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dir, const char* name, int flags) noexcept {
  if (refused(faults::Call::unlink, name)) return -1;
  return ::unlinkat(dir, name, flags);
}

int mkdirat(int dir, const char* name, mode_t mode) noexcept {
  if (refused(faults::Call::mkdir, name)) return -1;
  return ::mkdirat(dir, name, mode);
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
  return ::inotify_add_watch(inotify, path, mask);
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
