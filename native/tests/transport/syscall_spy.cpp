/*
 * Records the path of each flush and runs one-shot hooks around renames, all kept in one
 * process-wide spy, while the real system calls still happen.
 */
#include "syscall_spy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace tg::transport::testing {

SyscallSpy& syscall_spy() {
  static SyscallSpy spy;
  return spy;
}

}  // namespace tg::transport::testing

using tg::transport::testing::syscall_spy;

extern "C" int fsync(int fd) {
  std::error_code ignored;
  auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored);
  syscall_spy().flushed.push_back(std::move(path));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
  auto& spy = syscall_spy();
  // Emptied before it runs, so a rename made inside the hook does not call it again.
  if (auto hook = std::exchange(spy.before_next_rename, nullptr)) hook();
  const int result = static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
  const int error = errno;
  if (auto hook = std::exchange(spy.after_next_rename, nullptr)) hook();
  // The hook's own calls may change errno, and the caller must see the rename's.
  errno = error;
  return result;
}
