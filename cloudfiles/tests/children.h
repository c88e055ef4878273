#pragma once

// Programs run as children, their output collected: the mount tests' readers. A test process
// never reads through a mount it serves itself (a process whose own thread waits on its own
// mount cannot finish dying if it crashes): cat, cp and python3 do, started with posix_spawn.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace tg::children {

struct Ran {
  int status = -1;  // as waitpid gives it
  std::string out;
  std::string err;
  [[nodiscard]] bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

inline Child spawn(const std::vector<std::string>& argv,
                   const std::vector<std::string>& extra_env = {}) {
  int out[2];
  int err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const std::string& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  Child child;
  const int spawned = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), env.data());
  EXPECT_EQ(spawned, 0) << argv[0];
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Collects a child's output until it ends; one that outlives `cap` is killed.
inline Ran finish(Child child, std::chrono::seconds cap = std::chrono::seconds(60)) {
  Ran ran;
  const auto deadline = std::chrono::steady_clock::now() + cap;
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  int open_fds = 2;
  char buffer[65536];
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(child.pid, SIGKILL);
      ADD_FAILURE() << "a child outlived its time and was killed";
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? ran.out : ran.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  waitpid(child.pid, &ran.status, 0);
  return ran;
}

inline Ran run(const std::vector<std::string>& argv) {
  return finish(spawn(argv));
}

inline std::string python() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Runs python3 code with `p` set to `path`; an OSError prints "errno N" and exits 3.
inline std::vector<std::string> python_do(const std::string& code, const std::string& path) {
  return {python(), "-c",
          "import os, sys\np = sys.argv[1]\n"
          "try:\n" +
              code +
              "\nexcept OSError as e:\n"
              "  print('errno', e.errno)\n"
              "  sys.exit(3)\n",
          path};
}

inline std::vector<std::string> python_read(const std::string& path) {
  return python_do("  sys.stdout.buffer.write(open(p, 'rb').read())", path);
}

}  // namespace tg::children
