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
  // Only a mount of ours at exactly this point, and only when it no longer answers.
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return os_error(errno ? errno : EIO);
  bool ours = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, source_root, point;
    fields >> id >> parent >> devno >> source_root >> point;
    // Mount points escape blanks and a few bytes as octal.
    std::string unescaped;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        const int value =
            (point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 + (point[i + 3] - '0');
        unescaped.push_back(static_cast<char>(value));
        i += 3;
      } else {
        unescaped.push_back(point[i]);
      }
    }
    if (unescaped != root) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    if (type == "fuse.tesselgrove") ours = true;
  }
  if (!ours) return false;
  // Attributes may come from the kernel's cache; a file system's statistics always ask its
  // server, and a server that is gone answers "not connected" (or "aborted").
  struct statfs st {};
  if (::statfs(root.c_str(), &st) == 0 || (errno != ENOTCONN && errno != ECONNABORTED)) {
    return false;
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
