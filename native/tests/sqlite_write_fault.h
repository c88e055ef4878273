#pragma once

// A seam in SQLite's default VFS for tests: its write system calls fail with a chosen error
// once a budget of bytes is spent, as a full disk or an exhausted quota makes them fail. SQLite
// lets a program replace the system calls its default VFS makes (`xSetSystemCall`), so the
// VFS's own handling of the failure runs unchanged. A write that does not fit in what is left
// of the budget fails whole, as the kernel fails a write that finds no block at all.
//
// Thread rule: arm and disarm from one thread while no other thread uses SQLite.

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace tg::helper::testing {

class SqliteWriteFault {
 public:
  // From now on, writes past `budget_bytes` more bytes fail with `error`; a negative budget
  // lets every write through again.
  static void arm(std::int64_t budget_bytes, int error) {
    install();
    error_.store(error);
    budget_.store(budget_bytes);
  }
  static void disarm() { budget_.store(-1); }

 private:
  using Write = ssize_t (*)(int, const void*, size_t);
  using PWrite = ssize_t (*)(int, const void*, size_t, off_t);
  using PWrite64 = ssize_t (*)(int, const void*, size_t, off64_t);

  // Whether this write of `size` bytes must fail; takes it from the budget when it fits.
  static bool refused(size_t size) {
    for (std::int64_t left = budget_.load(); left >= 0;) {
      const auto want = static_cast<std::int64_t>(size);
      if (want > left) {
        errno = error_.load();
        return true;
      }
      if (budget_.compare_exchange_weak(left, left - want)) return false;
    }
    return false;
  }
  static ssize_t write(int fd, const void* data, size_t size) {
    return refused(size) ? -1 : real_write_(fd, data, size);
  }
  static ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
    return refused(size) ? -1 : real_pwrite_(fd, data, size, at);
  }
  static ssize_t pwrite64(int fd, const void* data, size_t size, off64_t at) {
    return refused(size) ? -1 : real_pwrite64_(fd, data, size, at);
  }

  static void install() {
    [[maybe_unused]] static const bool installed = [] {
      sqlite3_initialize();
      sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
      real_write_ = reinterpret_cast<Write>(vfs->xGetSystemCall(vfs, "write"));
      real_pwrite_ = reinterpret_cast<PWrite>(vfs->xGetSystemCall(vfs, "pwrite"));
      real_pwrite64_ = reinterpret_cast<PWrite64>(vfs->xGetSystemCall(vfs, "pwrite64"));
      // Whichever of the three this build of SQLite uses is the one replaced.
      if (real_write_ != nullptr) {
        vfs->xSetSystemCall(vfs, "write", reinterpret_cast<sqlite3_syscall_ptr>(&write));
      }
      if (real_pwrite_ != nullptr) {
        vfs->xSetSystemCall(vfs, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(&pwrite));
      }
      if (real_pwrite64_ != nullptr) {
        vfs->xSetSystemCall(vfs, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&pwrite64));
      }
      return true;
    }();
  }

  static inline std::atomic<std::int64_t> budget_{-1};
  static inline std::atomic<int> error_{0};
  static inline Write real_write_ = nullptr;
  static inline PWrite real_pwrite_ = nullptr;
  static inline PWrite64 real_pwrite64_ = nullptr;
};

}  // namespace tg::helper::testing
