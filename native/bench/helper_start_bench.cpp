// What starting the helper host costs: the whole process running an empty main module,
// beside `node` running an empty module on the same machine, and the parts in between.
// Built with the benchmarks and run by hand; the test command does not run it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helper/runtime/runtime.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    char pattern[] = "/tmp/tg-start-bench-XXXXXX";
    return fs::path(::mkdtemp(pattern));
  }();
  return dir;
}

// Starts `argv` with its output thrown away and waits for it; false when it did not run.
bool run_process(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status);
}

void run_or_skip(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    if (!run_process(argv)) {
      state.SkipWithError("the process did not start");
      return;
    }
  }
}

// The whole program: process start, libnode loaded, V8 set up, work folder made, platform
// and network scripts, the empty main module, the folder removed, exit.
void BM_Process_HelperSelftestEmptyModule(benchmark::State& state) {
  run_or_skip(state, {TG_START_PROBE, "--helper-selftest", (scratch() / "runs").string()});
}

// Node.js running an empty ES module, for comparison.
void BM_Process_NodeEmptyModule(benchmark::State& state) {
  const fs::path empty = scratch() / "empty.mjs";
  std::ofstream(empty).close();
  run_or_skip(state, {"node", empty.string()});
}

// The two above taking turns within each iteration, so that a machine whose load drifts
// weighs on both alike; the counters give each side's mean and the ratio (goal: <= 0.6).
void BM_Process_TurnsHelperAndNode(benchmark::State& state) {
  const fs::path empty = scratch() / "empty.mjs";
  std::ofstream(empty).close();
  const std::vector<std::string> helper = {TG_START_PROBE, "--helper-selftest",
                                           (scratch() / "runs").string()};
  const std::vector<std::string> node = {"node", empty.string()};
  using Clock = std::chrono::steady_clock;
  double helper_ms = 0, node_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool a = run_process(helper);
    const auto t1 = Clock::now();
    const bool b = run_process(node);
    const auto t2 = Clock::now();
    if (!a || !b) {
      state.SkipWithError("a process did not start");
      return;
    }
    helper_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    node_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["helper_ms"] = helper_ms / runs;
  state.counters["node_ms"] = node_ms / runs;
  state.counters["helper_over_node"] = node_ms > 0 ? helper_ms / node_ms : 0;
}

// The same executable stopping at its usage line: process start and dynamic linking of
// libnode, with no V8 set-up.
void BM_Process_LoadOnly(benchmark::State& state) {
  run_or_skip(state, {TG_START_PROBE, "--helper-selftest"});
}

// In process, V8 already set up: isolate, context, core object, scripts, module, teardown.
void BM_InProcess_EmptyModule(benchmark::State& state) {
  for (auto _ : state) {
    tg::helper::ScriptRun run{"empty.js", "", {}, std::nullopt};
    benchmark::DoNotOptimize(tg::helper::run_helper_script(std::move(run)).ok());
  }
}

// As above without the platform and network scripts: the isolate and context alone.
void BM_InProcess_EmptyModuleWithoutScripts(benchmark::State& state) {
  tg::helper::RuntimeOptions bare;
  bare.platform_script = "";
  bare.net_script = "";
  for (auto _ : state) {
    tg::helper::ScriptRun run{"empty.js", "", {}, std::nullopt};
    benchmark::DoNotOptimize(tg::helper::run_helper_script(std::move(run), bare).ok());
  }
}

BENCHMARK(BM_Process_HelperSelftestEmptyModule)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK(BM_Process_NodeEmptyModule)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_Process_TurnsHelperAndNode)->Unit(benchmark::kMillisecond)->MinTime(4)->UseRealTime();
BENCHMARK(BM_Process_LoadOnly)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_InProcess_EmptyModule)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_InProcess_EmptyModuleWithoutScripts)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(scratch());
  return 0;
}
