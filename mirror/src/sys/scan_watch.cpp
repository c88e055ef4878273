#include "sys/scan_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "sys/calls.h"

namespace tg::mirror::sys {
namespace {

constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

SysResult<ScanWatch> ScanWatch::start() {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return error_from_errno(errno);
  return ScanWatch(UniqueFd(fd));
}

SysResult<void> ScanWatch::add(const Handle& folder) {
  if (folder.path_only()) return win32_error(win32::invalid_handle);
  // The descriptor's own entry in /proc names exactly the folder that was opened, whatever has
  // happened to its path since.
  const std::string path = "/proc/self/fd/" + std::to_string(folder.fd());
  if (calls::inotify_add_watch(inotify_.get(), path.c_str(), watch_mask) < 0) {
    return error_from_errno(errno);
  }
  return {};
}

bool ScanWatch::out_of_room(const SysError& error) noexcept {
  return error.os_errno == ENOSPC || error.os_errno == ENOMEM;
}

bool ScanWatch::changed() {
  alignas(inotify_event) std::array<char, 4096> buffer{};
  const ssize_t got = calls::read_changes(inotify_.get(), buffer.data(), buffer.size());
  if (got < 0) return errno != EAGAIN;
  // Any event at all (an overflow included) is a change.
  return true;
}

}  // namespace tg::mirror::sys
