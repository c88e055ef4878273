/*
 * Opens folders and files relative to paths or held descriptors, handing failures back as errno
 * values. When creation is asked for, the open is tried first, and only ENOENT leads to making the
 * folder and opening again. Each folder made here has its parent flushed before success is
 * reported, and a failed flush fails the whole call.
 */
#include "transport/mod/folder_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"

namespace tg::transport {

std::string SysFailure::text() const {
  return sys_error_text(error);
}

bool SysFailure::missing() const noexcept {
  return error == ENOENT;
}

int sync_folder(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

namespace {

// A new folder's name lives in its parent: until the parent is flushed, a power cut can take
// the folder away with every file committed into it.
int sync_parent_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  // A relative path of one component, such as "store", has an empty parent path; its name lives in
  // the current directory.
  if (parent.empty()) parent = ".";
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = sync_folder(fd);
  ::close(fd);
  return error;
}

}  // namespace

int make_folders(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return sync_parent_of(path);
  // An existing entry counts as success even if it is not a folder; open_folder's O_DIRECTORY
  // turns that case down later.
  if (errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;
  const auto parent = path.parent_path();
  // Ends the recursion: a root is its own parent, and a single relative name has none left to
  // make.
  if (parent == path || parent.empty()) return ENOENT;
  // For a/b/c where only a exists, the first mkdir fails, the recursion makes b and flushes a,
  // then c is made and b flushed.
  if (const int error = make_folders(parent)) return error;
  if (::mkdir(path.c_str(), 0700) == 0) return sync_parent_of(path);
  return errno == EEXIST ? 0 : errno;
}

SysResult<UniqueFd> open_folder(const std::filesystem::path& path, bool create) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT && create) {
    if (const int error = make_folders(path)) return {UniqueFd(), error};
    fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) return {UniqueFd(), errno};
  return {UniqueFd(fd), 0};
}

SysResult<UniqueFd> open_folder_at(int parent, const std::string& name, bool create) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent, name.c_str(), 0700) == 0) {
      if (const int error = sync_folder(parent)) return {UniqueFd(), error};
    } else if (errno != EEXIST) {
      // EEXIST means the folder appeared after the first open, so the second open decides whether
      // it can be used.
      return {UniqueFd(), errno};
    }
    fd = ::openat(parent, name.c_str(), kFlags);
  }
  if (fd < 0) return {UniqueFd(), errno};
  return {UniqueFd(fd), 0};
}

SysResult<UniqueFd> open_file_at(int parent, const std::string& name, int flags, unsigned mode) {
  // O_NONBLOCK matters for a FIFO, where opening for reading would otherwise wait for a writer.
  // The mode counts only when `flags` creates the file.
  const int fd = ::openat(parent, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return {UniqueFd(), errno};
  return {UniqueFd(fd), 0};
}

}  // namespace tg::transport
