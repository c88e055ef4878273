#pragma once

// Opening a path longer than one system call resolves (the kernel refuses PATH_MAX bytes and
// more): the folders on the way open a stretch at a time, each below the last, holding one
// descriptor at a time. A stretch ends at a slash and a name is at most NAME_MAX bytes, so each
// stretch is shorter than a path may be.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>

namespace tg::base {

// The longest path one call resolves.
inline constexpr std::size_t kLongestPath = PATH_MAX - 1;

// Opens `path` below `dir` with `flags` through `open_one(dir, name, flags)`, which makes every
// single call (and so sets the rules each stretch is resolved by). A path one call resolves
// takes that one call. Answers the descriptor, or -1 with errno set.
template <typename OpenOne>
int open_in_stretches(int dir, const std::string& path, int flags, OpenOne&& open_one) {
  if (path.size() <= kLongestPath) return open_one(dir, path.c_str(), flags);
  int held = -1;
  const auto let_go = [&held] {
    if (held < 0) return;
    const int saved = errno;
    ::close(held);
    errno = saved;
  };
  std::size_t at = 0;
  std::string stretch;
  while (path.size() - at > kLongestPath) {
    const std::size_t slash = path.rfind('/', at + kLongestPath);
    if (slash == std::string::npos || slash <= at) {
      let_go();
      errno = ENAMETOOLONG;
      return -1;
    }
    stretch.assign(path, at, slash - at);
    const int next = open_one(held >= 0 ? held : dir, stretch.c_str(), O_PATH | O_DIRECTORY);
    let_go();
    if (next < 0) return -1;
    held = next;
    at = slash + 1;
  }
  const int fd = open_one(held, path.c_str() + at, flags);
  let_go();
  return fd;
}

}  // namespace tg::base
