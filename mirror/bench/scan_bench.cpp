// Scanning a shelf folder of 10,000 notes and 500 pictures, with an empty hash cache (cold) and
// with the cache of an earlier scan (warm), beside `find` + `sha256sum` over the same tree. Run by
// hand: build/release/mirror/bench/mirror_scan_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>

#include "staging/shelf_folder.h"

namespace {

namespace fs = std::filesystem;
using tg::mirror::staging::CarriedFiles;
using tg::mirror::staging::ScanQuiet;
using tg::mirror::staging::ShelfFolder;

constexpr std::uint64_t kPictureBytes = 128 * 1024;

const fs::path& base() {
  static const fs::path root = [] {
    const fs::path at = fs::path(TG_MIRROR_BENCH_SCRATCH) / "scan_tree";
    fs::remove_all(at);
    fs::create_directories(at / ".staging");
    fs::create_directories(at / "store");
    const std::string words(900, 'w');
    for (int folder = 0; folder < 100; ++folder) {
      const fs::path dir = at / "Notes" / ("folder " + std::to_string(folder));
      fs::create_directories(dir);
      for (int note = 0; note < 100; ++note) {
        std::ofstream(dir / ("note " + std::to_string(note) + ".md"))
            << "# Note " << folder << "." << note << "\n"
            << words << "\n";
      }
      if (folder < 50) {
        for (int picture = 0; picture < 10; ++picture) {
          std::string bytes(kPictureBytes, static_cast<char>(picture));
          bytes.replace(0, 16, std::to_string(folder * 100 + picture));
          std::ofstream(dir / ("picture " + std::to_string(picture) + ".png"), std::ios::binary)
              << bytes;
        }
      }
    }
    return at;
  }();
  return root;
}

std::shared_ptr<ShelfFolder> open_shelf() {
  auto opened = ShelfFolder::open((base() / "Notes").string(), (base() / ".staging").string(),
                                  "Shelf1", false);
  return opened ? std::move(opened).value() : nullptr;
}

CarriedFiles carried() {
  return CarriedFiles{(base() / "store").string(), 8 * kPictureBytes};
}

bool scanned(ShelfFolder& shelf) {
  const auto outcome = shelf.snapshot(std::nullopt);
  const auto* quiet = std::get_if<ScanQuiet>(&outcome);
  return quiet != nullptr && quiet->snapshot.files.size() == 10'500;
}

void ScanCold(benchmark::State& state) {
  auto shelf = open_shelf();
  if (!shelf) return state.SkipWithError("the shelf folder did not open");
  for (auto _ : state) {
    state.PauseTiming();
    shelf->carry_files(carried());  // a fresh, empty hash cache
    state.ResumeTiming();
    if (!scanned(*shelf)) return state.SkipWithError("the scan was not quiet and whole");
  }
}
BENCHMARK(ScanCold)->Unit(benchmark::kMillisecond);

void ScanWarm(benchmark::State& state) {
  auto shelf = open_shelf();
  if (!shelf) return state.SkipWithError("the shelf folder did not open");
  shelf->carry_files(carried());
  if (!scanned(*shelf)) return state.SkipWithError("the scan was not quiet and whole");
  for (auto _ : state) {
    if (!scanned(*shelf)) return state.SkipWithError("the scan was not quiet and whole");
  }
}
BENCHMARK(ScanWarm)->Unit(benchmark::kMillisecond);

void FindAndSha256sum(benchmark::State& state) {
  const std::string command =
      "find '" + (base() / "Notes").string() + "' -type f -print0 | xargs -0 sha256sum >/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(FindAndSha256sum)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
