#pragma once

// Watches two system calls of the store from inside the test executable: its own `fsync` and
// `renameat2` stand in for the C library's (the store is linked into the same executable), so a
// test sees which folders were flushed and can land a commit at an exact moment of a removal.
// Each forwards to the kernel.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tg::transport::testing {

struct SyscallSpy {
  // The paths of the descriptors flushed since the last clear, as /proc names them.
  std::vector<std::filesystem::path> flushed;
  // Runs once, just before (or just after) the next rename of a file to a name of its own.
  std::function<void()> before_next_rename;
  std::function<void()> after_next_rename;

  void clear() {
    flushed.clear();
    before_next_rename = nullptr;
    after_next_rename = nullptr;
  }
};

SyscallSpy& syscall_spy();

}  // namespace tg::transport::testing
