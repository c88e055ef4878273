#pragma once

// Mounts a test leaves behind, found and detached whatever way the test ended: a failed
// assertion returns early, a provider child may be killed or outlive its test, and a dead mount
// left in the build tree turns every later walk of it into "Transport endpoint is not
// connected". Scratch folders detach what is mounted below them when they go.

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tg::mounts {

// A mount point as /proc/self/mountinfo writes it: blanks, tabs, newlines and backslashes as
// three octal digits.
inline std::string unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The mount points at or below `dir` in this process's mount table, deepest last.
inline std::vector<std::string> mounts_below(const std::string& dir) {
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, source_root, point;
    fields >> id >> parent >> devno >> source_root >> point;
    point = unescaped(point);
    if (point == dir ||
        (point.size() > dir.size() && point.starts_with(dir) && point[dir.size()] == '/')) {
      found.push_back(point);
    }
  }
  return found;
}

inline bool mounted_at(const std::string& path) {
  for (const std::string& point : mounts_below(path)) {
    if (point == path) return true;
  }
  return false;
}

// The FUSE connection number of the mount at `point` (its device's minor), if it is one.
inline std::optional<std::string> connection_of(const std::string& point) {
  std::ifstream in("/proc/self/mountinfo");
  std::optional<std::string> found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, source_root, at;
    fields >> id >> parent >> devno >> source_root >> at;
    if (unescaped(at) != point || line.find(" - fuse") == std::string::npos) continue;
    if (const auto colon = devno.find(':'); colon != std::string::npos) {
      found = devno.substr(colon + 1);
    }
  }
  return found;
}

// Detaches the mount at `point` lazily: root directly, anyone else through fusermount3. Root
// ends its FUSE connection first: a connection whose server is gone while a request is still
// counted never lets the last reference to the mount go, and whoever drops it (the detaching
// process) would wait in the kernel for good.
inline void detach(const std::string& point) {
  if (::geteuid() == 0) {
    if (const std::optional<std::string> connection = connection_of(point)) {
      std::ofstream("/sys/fs/fuse/connections/" + *connection + "/abort") << "1";
    }
    (void)::umount2(point.c_str(), MNT_DETACH);
    return;
  }
  pid_t pid = 0;
  const char* argv[] = {"fusermount3", "-u", "-q", "-z", "--", point.c_str(), nullptr};
  if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv),
                     environ) != 0) {
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Detaches every mount at or below `dir`, deepest first; answers how many there were.
inline std::size_t detach_below(const std::string& dir) {
  std::vector<std::string> points = mounts_below(dir);
  for (auto it = points.rbegin(); it != points.rend(); ++it) detach(*it);
  return points.size();
}

// Kills and reaps a child process at the end of the scope unless it was reaped already
// (`reaped`): a provider child an assertion walked away from never serves on after its test.
class KillAtEnd {
 public:
  explicit KillAtEnd(pid_t pid) : pid_(pid) {}
  ~KillAtEnd() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  KillAtEnd(const KillAtEnd&) = delete;
  KillAtEnd& operator=(const KillAtEnd&) = delete;
  void reaped() { pid_ = -1; }

 private:
  pid_t pid_;
};

}  // namespace tg::mounts
