#include "framework/asset_scope.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/sys_error.h"

namespace tg::fw {
namespace {

std::string system_error(const std::filesystem::path& path, int error) {
  return path.string() + ": " + sys_error_text(error);
}

// Whether `inner` is `folder` itself or lies below it, comparing whole components.
bool is_within(const std::filesystem::path& folder, const std::filesystem::path& inner) {
  auto folder_it = folder.begin();
  auto inner_it = inner.begin();
  for (; folder_it != folder.end(); ++folder_it, ++inner_it) {
    if (folder_it->empty()) continue;  // the empty last component of a trailing "/"
    if (inner_it == inner.end() || *folder_it != *inner_it) return false;
  }
  return true;
}

}  // namespace

Result<void> AssetScope::allow_directory(const std::filesystem::path& folder, bool recursive) {
  char resolved[PATH_MAX];
  if (!::realpath(folder.c_str(), resolved)) return Error{system_error(folder, errno)};
  std::lock_guard lock(mutex_);
  entries_.push_back({resolved, recursive});
  return {};
}

bool AssetScope::contains(const std::filesystem::path& real_path) const {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (!is_within(entry.folder, real_path) || real_path == entry.folder) continue;
    if (entry.recursive || real_path.parent_path() == entry.folder) return true;
  }
  return false;
}

Result<int> AssetScope::open(const std::filesystem::path& path) const {
  if (!path.is_absolute()) return Error{path.string() + ": not an absolute path"};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error{system_error(path, errno)};
  // The descriptor's own path is the file that was opened, whatever links led to it.
  char real[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), real, sizeof real - 1);
  struct stat info {};
  if (length <= 0 || ::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return Error{system_error(path, error)};
  }
  real[length] = '\0';
  if (!S_ISREG(info.st_mode) || !contains(real)) {
    ::close(fd);
    return Error{path.string() + ": outside the asset scope"};
  }
  // Reads block in the ordinary way from here on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace tg::fw
