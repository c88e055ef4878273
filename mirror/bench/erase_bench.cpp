// Measuring a 10,000-entry folder for an erase plan, beside `du -sb` of the same tree. Run by
// hand: build/release/mirror/bench/mirror_erase_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "erase/erase.h"

namespace {

namespace fs = std::filesystem;

const std::string& tree() {
  static const std::string root = [] {
    const fs::path base = fs::path(TG_MIRROR_BENCH_SCRATCH) / "erase_tree";
    fs::remove_all(base);
    for (int folder = 0; folder < 100; ++folder) {
      const fs::path dir = base / ("folder " + std::to_string(folder));
      fs::create_directories(dir);
      for (int file = 0; file < 100; ++file) {
        std::ofstream(dir / ("note " + std::to_string(file) + ".md")) << "words " << file;
      }
    }
    return base.string();
  }();
  return root;
}

void ErasePlanOf10000Entries(benchmark::State& state) {
  const std::string& root = tree();
  const tg::mirror::erase::Owned owned;
  for (auto _ : state) {
    auto plan = tg::mirror::erase::erase_plan(root, owned, 0);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(ErasePlanOf10000Entries)->Unit(benchmark::kMillisecond);

void DuOf10000Entries(benchmark::State& state) {
  const std::string command = "du -sb '" + tree() + "' >/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(DuOf10000Entries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
