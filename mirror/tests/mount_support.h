#pragma once

// Programs run as children against a mount. A test process never reads through a mount it
// serves itself (a process whose own thread waits on its own mount cannot finish dying if it
// crashes): cat, cp and python3 do, started with posix_spawn.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "children.h"

namespace tg::mirror::testing {

using children::Child;
using children::finish;
using children::python;
using children::python_do;
using children::python_read;
using children::Ran;
using children::run;
using children::spawn;

// Waits for `done` with a generous cap (a loaded 2-core machine is slow, never this slow).
template <typename F>
bool eventually(F done, std::chrono::seconds cap = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True while the process sits in a read(2) call (blocked on the mount).
inline bool blocked_in_read(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  in >> number;
  return number == "0";
}

inline bool mounted_at(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string a, b, c, d, point;
    fields >> a >> b >> c >> d >> point;
    if (point == path) return true;
  }
  return false;
}

// Why mounts cannot be tested here, or nothing.
inline std::string fuse_missing() {
  if (access("/dev/fuse", F_OK) != 0) {
    return "no /dev/fuse on this machine: the mount tests are skipped";
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    return "/dev/fuse is not open to this user: the mount tests are skipped";
  }
  return {};
}

}  // namespace tg::mirror::testing
