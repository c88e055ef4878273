#include "cloudfiles/filter.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "cloudfiles/fuse_filter.h"

extern char** environ;

namespace tg::cloudfiles {
namespace {

std::string trimmed_root(std::string_view root) {
  std::string out(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

int errno_for_status(std::uint32_t status) noexcept {
  switch (status) {
    case kStatusSuccess:
      return 0;
    case kStatusCloudFileNetworkUnavailable:
      return ENETUNREACH;
    case kStatusCloudFileAccessDenied:
    case kStatusAccessDenied:
      return EACCES;
    default:
      return EIO;
  }
}

CfResult<bool> detach_dead_mount(std::string_view root_view) {
  const std::string root = trimmed_root(root_view);
  // Only a mount of ours at exactly this point.
  const std::optional<unsigned> connection = detail::fuse_connection_of(root);
  if (!connection) return false;
  // Nothing asks the mount whether it still answers: a server that is stopped or stuck (its
  // process gone while another holds its device) would keep the question for good. The
  // connection is ended first, through the control file system, which never waits; without
  // that, a file system's statistics always ask its server, and a server that is gone answers
  // "not connected" at once.
  if (!detail::abort_fuse_connection(*connection)) {
    struct statfs st {};
    if (::statfs(root.c_str(), &st) == 0 || (errno != ENOTCONN && errno != ECONNABORTED)) {
      return false;
    }
  }
  if (::umount2(root.c_str(), MNT_DETACH) == 0) return true;
  if (errno != EPERM) return os_error(errno);
  // A desktop user's mount is taken away by the same helper that made it.
  pid_t pid = 0;
  const char* argv[] = {"fusermount3", "-u", "-q", "-z", root.c_str(), nullptr};
  if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv),
                     environ) != 0) {
    return os_error(EPERM);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return os_error(EPERM);
  return true;
}

CfResult<std::shared_ptr<FilterConnection>> connect_filter(std::string_view root_view,
                                                           FilterCallbacks callbacks,
                                                           FilterOptions options) {
  const std::string root = trimmed_root(root_view);
  if (root.empty() || root.front() != '/') return os_error(EINVAL);
  Places places;
  if (options.places) {
    places = *options.places;
  } else {
    auto found = default_places();
    if (!found) return os_error(ENOENT);
    places = std::move(found.value());
  }
  auto lock = SyncRoots(places).connect(root);
  if (!lock) return lock.error();
  (void)detach_dead_mount(root);
  // The root is opened before the mount covers it: this descriptor is the provider's way to
  // the backing folder for as long as the connection lives.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return os_error(error);
  }
  return detail::make_filter(root, fd, st.st_ino, std::move(lock.value()), std::move(callbacks),
                             options);
}

}  // namespace tg::cloudfiles
