// Scanning a shelf folder of 10,000 notes of 1-8 KiB in 200 folders and 500 pictures of about
// 1 MiB, the stored files carried: cold (a fresh hash cache and the page cache dropped before
// each run) and warm (the scan after a scan), beside `find -printf` of the tree followed by
// `sha256sum` of its files run the same way. Then the notes alone, beside a bare walk that opens
// and reads every note. Run by hand, as root for the cold runs:
//   build/release/mirror/bench/mirror_scan_bench
// Without the right to drop the page cache the cold runs are skipped with a message.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "staging/shelf_folder.h"

namespace {

namespace fs = std::filesystem;
using tg::mirror::staging::CarriedFiles;
using tg::mirror::staging::ScanQuiet;
using tg::mirror::staging::ShelfFolder;

constexpr int kFolders = 200;
constexpr int kNotesPerFolder = 50;
constexpr int kPictures = 500;
constexpr std::uint64_t kPictureBytes = 1 << 20;

// The tree: `Notes` holds everything, `Bare` the same notes without the pictures.
const fs::path& base() {
  static const fs::path root = [] {
    const fs::path at = fs::path(TG_MIRROR_BENCH_SCRATCH) / "scan_tree_v2";
    if (fs::exists(at / "done")) return at;
    fs::remove_all(at);
    fs::create_directories(at / ".staging");
    fs::create_directories(at / "store");
    for (const char* shelf : {"Notes", "Bare"}) {
      for (int folder = 0; folder < kFolders; ++folder) {
        const fs::path dir = at / shelf / ("folder " + std::to_string(folder));
        fs::create_directories(dir);
        for (int note = 0; note < kNotesPerFolder; ++note) {
          const int n = folder * kNotesPerFolder + note;
          // 1 KiB to 8 KiB, spread evenly.
          const std::size_t bytes = 1024 + static_cast<std::size_t>(n * 7919) % (7 * 1024 + 1);
          std::string words = "# Note " + std::to_string(n) + "\n";
          words.resize(bytes, static_cast<char>('a' + n % 26));
          std::ofstream(dir / ("note " + std::to_string(note) + ".md"), std::ios::binary) << words;
        }
      }
    }
    for (int picture = 0; picture < kPictures; ++picture) {
      const fs::path dir = at / "Notes" / ("folder " + std::to_string(picture % kFolders));
      std::string bytes(kPictureBytes + static_cast<std::uint64_t>(picture) * 97,
                        static_cast<char>(picture));
      bytes.replace(0, 16, std::to_string(picture));
      std::ofstream(dir / ("picture " + std::to_string(picture) + ".png"), std::ios::binary)
          << bytes;
    }
    std::ofstream(at / "done") << "whole\n";
    return at;
  }();
  return root;
}

// Drops the page cache (dirty pages first). False without the right to.
bool drop_page_cache() {
  sync();
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, "3", 1) == 1;
  ::close(fd);
  return done;
}

std::shared_ptr<ShelfFolder> open_shelf(const char* name) {
  auto opened =
      ShelfFolder::open((base() / name).string(), (base() / ".staging").string(), "Shelf1", false);
  return opened ? std::move(opened).value() : nullptr;
}

CarriedFiles carried() {
  return CarriedFiles{(base() / "store").string(), 8 * kPictureBytes};
}

bool scanned(ShelfFolder& shelf, std::size_t files) {
  const auto outcome = shelf.snapshot(std::nullopt);
  const auto* quiet = std::get_if<ScanQuiet>(&outcome);
  return quiet != nullptr && quiet->snapshot.files.size() == files;
}

constexpr std::size_t kNotes = static_cast<std::size_t>(kFolders) * kNotesPerFolder;

void Scan(benchmark::State& state, const char* shelf_name, std::size_t files, bool cold) {
  auto shelf = open_shelf(shelf_name);
  if (!shelf) return state.SkipWithError("the shelf folder did not open");
  shelf->carry_files(carried());
  if (!scanned(*shelf, files)) return state.SkipWithError("the scan was not quiet and whole");
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      shelf->carry_files(carried());  // a fresh, empty hash cache
      const bool dropped = drop_page_cache();
      state.ResumeTiming();
      if (!dropped) return state.SkipWithError("the page cache cannot be dropped (run as root)");
    }
    if (!scanned(*shelf, files)) return state.SkipWithError("the scan was not quiet and whole");
  }
}

void Shell(benchmark::State& state, const std::string& command, bool cold) {
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      const bool dropped = drop_page_cache();
      state.ResumeTiming();
      if (!dropped) return state.SkipWithError("the page cache cannot be dropped (run as root)");
    }
    if (std::system(command.c_str()) != 0) return state.SkipWithError("the command failed");
  }
}

std::string find_and_sha256sum(const char* shelf) {
  const std::string tree = "'" + (base() / shelf).string() + "'";
  return "find " + tree + " -printf '%p %s %T@\\n' >/dev/null && find " + tree +
         " -type f -print0 | xargs -0 sha256sum >/dev/null";
}

// Opens and reads every note below `path`, one folder at a time.
std::size_t bare_walk(int folder_fd) {
  std::size_t notes = 0;
  DIR* dir = fdopendir(folder_fd);
  if (dir == nullptr) return 0;
  std::vector<char> buffer(64 * 1024);
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR) {
      const int sub = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) notes += bare_walk(sub);
    } else if (entry->d_type == DT_REG) {
      const int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      while (read(fd, buffer.data(), buffer.size()) > 0) {
      }
      close(fd);
      ++notes;
    }
  }
  closedir(dir);
  return notes;
}

void BareWalk(benchmark::State& state, bool cold) {
  const std::string tree = (base() / "Bare").string();
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      const bool dropped = drop_page_cache();
      state.ResumeTiming();
      if (!dropped) return state.SkipWithError("the page cache cannot be dropped (run as root)");
    }
    const int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (bare_walk(fd) != kNotes) return state.SkipWithError("the walk missed notes");
  }
}

BENCHMARK_CAPTURE(Scan, cold, "Notes", kNotes + kPictures, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Shell, find_sha256sum_cold, find_and_sha256sum("Notes"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Scan, warm, "Notes", kNotes + kPictures, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Shell, find_sha256sum_warm, find_and_sha256sum("Notes"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Scan, notes_only_cold, "Bare", kNotes, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareWalk, cold, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Scan, notes_only_warm, "Bare", kNotes, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareWalk, warm, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
