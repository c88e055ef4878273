#pragma once

// The layer's system calls, each of which first asks the fault hook and retries on EINTR. Only
// files of mirror/src/sys include this header. Each answers what the call answers (-1 and errno
// on failure).

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tg::mirror::sys::calls {

int openat(int dir, const char* name, int flags, mode_t mode = 0) noexcept;
ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) noexcept;
ssize_t write(int fd, const void* buffer, std::size_t count) noexcept;
int fsync(int fd) noexcept;
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept;
int unlinkat(int dir, const char* name, int flags) noexcept;
int mkdirat(int dir, const char* name, mode_t mode) noexcept;
// Opens `relative` below the folder `dir` without leaving it: no link is followed on the way,
// no ".." climbs above it and no mount point is crossed.
int open_beneath(int dir, const char* relative, int flags) noexcept;
int open_by_handle_at(int mount_fd, void* handle, int flags) noexcept;
int inotify_add_watch(int inotify, const char* path, std::uint32_t mask) noexcept;
ssize_t read_changes(int inotify, void* buffer, std::size_t count) noexcept;

// Closes `fd`, ignoring failure: a failed close never changes an answer.
void close(int fd) noexcept;

}  // namespace tg::mirror::sys::calls
