// Measuring a 10,000-entry folder for an erase plan, beside `du -sb` of the same tree; and
// moving that folder into the Trash, beside `gio trash` of it (both are a rename and an info
// file). The Trash is a private one (XDG_DATA_HOME in the scratch folder, on the tree's volume);
// the folder is put back between runs. Run by hand:
// build/release/mirror/bench/mirror_erase_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "erase/erase.h"
#include "erase/trash.h"
#include "sys/handle.h"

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

// A private Trash beside the tree, so nothing lands in the user's own.
const std::string& trash_home() {
  static const std::string home = [] {
    const fs::path data = fs::path(TG_MIRROR_BENCH_SCRATCH) / "trash_home";
    fs::remove_all(data);
    fs::create_directories(data);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    return data.string();
  }();
  return home;
}

// Puts the trashed tree back where it was and forgets its info file.
bool put_back() {
  const fs::path trash = fs::path(trash_home()) / "Trash";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(trash / "files", error)) {
    fs::rename(entry.path(), tree(), error);
    if (error) return false;
  }
  for (const auto& entry : fs::directory_iterator(trash / "info", error)) fs::remove(entry, error);
  fs::remove(trash / "directorysizes", error);
  return fs::is_directory(tree());
}

void TrashingThe10000EntryFolder(benchmark::State& state) {
  const std::string& root = tree();
  trash_home();
  for (auto _ : state) {
    auto folder = tg::mirror::sys::open_entry(root, tg::mirror::sys::OpenMode::folder);
    if (!folder) {
      state.SkipWithError("the tree cannot be opened");
      break;
    }
    auto recycled = tg::mirror::erase::recycle_folder(*folder, root, 0);
    state.PauseTiming();
    if (!recycled || !put_back()) {
      state.SkipWithError(recycled ? "the tree could not be put back" : recycled.error().c_str());
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(TrashingThe10000EntryFolder)->Unit(benchmark::kMillisecond);

// `gio trash` starts a process of its own; that is part of what a user waits for.
void GioTrashOfThe10000EntryFolder(benchmark::State& state) {
  const std::string command = "gio trash '" + tree() + "'";
  trash_home();
  for (auto _ : state) {
    const int status = std::system(command.c_str());
    state.PauseTiming();
    if (status != 0 || !put_back()) {
      state.SkipWithError("gio trash failed (apt-get install libglib2.0-bin)");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(GioTrashOfThe10000EntryFolder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
