// The process entry, plus a hook that runs at exit: it starts a real child (`env`) with
// the process's environment as it is then, writing the child's output to the file named by
// TG_TEST_PROBE_OUT, and its own /proc environment block beside it (".proc"). Tests read it to see
// what any later child would inherit. The probes link small test bundles in place of the program's
// self-test bundles.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/main_entry.h"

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
  // And the process's own environment block as the system shows it to others.
  std::FILE* in = std::fopen("/proc/self/environ", "rb");
  std::FILE* out = std::fopen((g_out + ".proc").c_str(), "wb");
  if (in != nullptr && out != nullptr) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) std::fwrite(buffer, 1, n, out);
  }
  if (in != nullptr) std::fclose(in);
  if (out != nullptr) std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* out = std::getenv("TG_TEST_PROBE_OUT")) g_out = out;
  std::atexit(spawn_env_child);
  return tg::main_entry(argc, argv);
}
