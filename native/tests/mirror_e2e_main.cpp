// A test build of the program that runs the mirror's end-to-end scenario in its real main
// window: the page reports its checks through `e2e_report`, and the program exits 0 when every
// check passed. Its home folder is a private one (run_in_display.sh), so the mirror root is too.
#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/run.h"
#include "framework/app.h"
#include "lib/commands.h"
#include "mirror_shell/mirror_state.h"

extern char** environ;

namespace tg::transport::testing {
std::string_view mirror_scenario_script() noexcept;
}  // namespace tg::transport::testing

namespace {

using namespace tg;

class ScenarioPlugin final : public fw::Plugin {
 public:
  std::string_view name() const override { return "mirror-e2e"; }
  std::vector<std::string> page_scripts() const override {
    return {std::string(transport::testing::mirror_scenario_script())};
  }
};

int g_failures = 0;

Result<fw::Reply> report(shell::CommandCall& call) {
  const auto args = call.args();
  auto done = args.get<bool>("done");
  auto checks = args.get<nlohmann::json>("checks");
  if (!done || !checks) return Error{"e2e_report: bad arguments"};
  for (const auto& check : *checks) {
    const bool ok = check.value("ok", false);
    if (!ok) ++g_failures;
    std::printf("%s - %s%s%s\n", ok ? "ok" : "not ok",
                check.value("name", std::string("?")).c_str(), ok ? "" : ": ",
                ok ? "" : check.value("detail", std::string()).c_str());
  }
  std::fflush(stdout);
  if (*done) call.app.exit(g_failures || checks->empty() ? 1 : 0);
  return fw::Reply(nlohmann::json(nullptr));
}

// Programs that read a file through the mirror's mount. The program itself never reads through
// its own mount: a child `cat` does, on a thread that waits for it, so the main thread stays free
// to answer the page while the read waits for a fetch.
struct ChildRead {
  bool done = false;
  int status = -1;
  std::string out;
};
std::mutex g_reads_mutex;
std::map<std::uint64_t, ChildRead> g_reads;
std::uint64_t g_next_read = 0;

void read_in_child(std::uint64_t id, std::string path) {
  ChildRead result;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    char cat[] = "cat";
    char* args[] = {cat, path.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "cat", &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned == 0) {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(got));
      }
      int status = 0;
      if (waitpid(pid, &status, 0) == pid) result.status = status;
    }
    ::close(pipe_fds[0]);
  }
  result.done = true;
  const std::lock_guard lock(g_reads_mutex);
  g_reads[id] = std::move(result);
}

// Whether the mirror's mount stands, and whether this machine has FUSE at all.
Result<fw::Reply> mount_state(shell::CommandCall& call) {
  const bool fuse = ::access("/dev/fuse", R_OK | W_OK) == 0;
  return fw::Reply(nlohmann::json{
      {"mounted", call.app.state<mirror_shell::MirrorState>().is_mounted()}, {"fuse", fuse}});
}

// Starts a child reading `path`; answers the read's number.
Result<fw::Reply> spawn_read(shell::CommandCall& call) {
  auto path = call.args().get<std::string>("path");
  if (!path) return Error{path.error()};
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(g_reads_mutex);
    id = ++g_next_read;
    g_reads[id] = ChildRead{};
  }
  // Left to finish on its own: a read that never ends must not hold the program's exit.
  std::thread(read_in_child, id, *path).detach();
  return fw::Reply(nlohmann::json(id));
}

// Null while the child runs; then its exit status and what it wrote.
Result<fw::Reply> read_result(shell::CommandCall& call) {
  auto id = call.args().get<std::uint64_t>("id");
  if (!id) return Error{id.error()};
  const std::lock_guard lock(g_reads_mutex);
  auto found = g_reads.find(*id);
  if (found == g_reads.end() || !found->second.done) return fw::Reply(nlohmann::json(nullptr));
  const int status = found->second.status;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return fw::Reply(nlohmann::json{{"code", code}, {"out", found->second.out}});
}

}  // namespace

int main(int argc, char** argv) {
  RunExtension extension;
  extension.commands = [](shell::Dispatcher& dispatcher) {
    dispatcher.add_command({"e2e_report", "main", shell::CommandKind::sync, "allow-e2e"}, report);
    dispatcher.add_command({"e2e_spawn_read", "main", shell::CommandKind::sync, "allow-e2e"},
                           spawn_read);
    dispatcher.add_command({"e2e_mount_state", "main", shell::CommandKind::sync, "allow-e2e"},
                           mount_state);
    dispatcher.add_command({"e2e_read_result", "main", shell::CommandKind::sync, "allow-e2e"},
                           read_result);
  };
  extension.context = [](fw::Context& context) {
    for (const char* command :
         {"e2e_report", "e2e_spawn_read", "e2e_read_result", "e2e_mount_state"}) {
      context.acl.grant(command, "main");
    }
  };
  extension.plugins.push_back(std::make_unique<ScenarioPlugin>());
  extension.after_setup = [](fw::App& app) {
    g_timeout_add_seconds(
        120,
        [](gpointer raw) -> gboolean {
          std::puts("not ok - the scenario did not finish in 120 seconds");
          static_cast<fw::App*>(raw)->exit(3);
          return G_SOURCE_REMOVE;
        },
        &app);
  };
  return run_with(argc, argv, std::move(extension));
}
