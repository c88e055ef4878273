// The process entry, plus a hook that runs at exit: it starts a real child (`env`) with
// the process's environment as it is then, writing the child's output to the file named by
// TG_TEST_PROBE_OUT. Tests read it to see what any later child would inherit. The probes
// link small test bundles in place of the program's self-test bundles.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/main_entry.h"

extern char** environ;

namespace {

std::string g_out;

void spawn_env_child() {
  if (g_out.empty()) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, g_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char arg0[] = "env";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/usr/bin/env", &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* out = std::getenv("TG_TEST_PROBE_OUT")) g_out = out;
  std::atexit(spawn_env_child);
  return tg::main_entry(argc, argv);
}
