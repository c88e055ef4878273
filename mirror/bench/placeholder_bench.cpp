// Reading placeholders as a scan does: 10,000 placeholders (half dehydrated, half present and
// unpinned) each opened for its metadata and asked its state and whether it is pending (one
// record read for both answers); beside opening the same files and `fstat` alone, in one run.
// Real disk: the build tree.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cloudfiles/placeholder.h"
#include "sys/cloud_files.h"
#include "sys/handle.h"

namespace {

namespace fs = std::filesystem;
using namespace tg::mirror;

constexpr int kFiles = 10'000;

const fs::path& folder() {
  static const fs::path made = [] {
    const fs::path dir = fs::path(TG_MIRROR_BENCH_SCRATCH) / "placeholders";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string id(64, 'a');
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i);
      if (i % 2 == 0) {
        (void)tg::cloudfiles::create_placeholder(dir_fd, name, id, 4096);
      } else {
        const int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT, 0644);
        (void)!write(fd, "words", 5);
        tg::cloudfiles::Change change;
        change.identity = std::string();
        change.pin = tg::cloudfiles::Pin::unpinned;
        (void)tg::cloudfiles::convert_to_placeholder(fd, change, std::nullopt);
        close(fd);
      }
    }
    close(dir_fd);
    return dir;
  }();
  return made;
}

void StateAndPending(benchmark::State& state) {
  const fs::path& dir = folder();
  for (auto _ : state) {
    int pending = 0;
    for (int i = 0; i < kFiles; ++i) {
      auto h = sys::open_attributes((dir / ("f" + std::to_string(i))).string());
      auto both = sys::state_and_pending(*h, i % 2 == 1);
      benchmark::DoNotOptimize(both->state);
      pending += both->pending ? 1 : 0;
    }
    benchmark::DoNotOptimize(pending);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void OpenAndFstat(benchmark::State& state) {
  const fs::path& dir = folder();
  for (auto _ : state) {
    for (int i = 0; i < kFiles; ++i) {
      auto h = sys::open_attributes((dir / ("f" + std::to_string(i))).string());
      struct stat st {};
      benchmark::DoNotOptimize(fstat(h->fd(), &st));
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(OpenAndFstat)->Unit(benchmark::kMillisecond);
BENCHMARK(StateAndPending)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
