// Applying the page's disk operations: 1,000 mixed operations (writes, removes, moves and
// creates, 250 each) on a shelf folder of 10,000 notes, with the id map filled as after a scan
// and the kernel's inode lookup refused as for a desktop user; beside a bare loop doing the same
// file-system steps without ids or checks (a temporary file written and flushed, the old file
// renamed aside, the new one renamed in, both folders flushed). Real disk: the build tree.
// Reported: time per kind and flushes (fsync) per operation, for both.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "staging/shelf_folder.h"
#include "sys/faults.h"
#include "sys/handle.h"

namespace {

namespace fs = std::filesystem;
using namespace tg::mirror;
using clock_type = std::chrono::steady_clock;

constexpr int entries = 10'000;
constexpr int per_kind = 250;
const char* const kinds[] = {"write", "remove", "move", "create"};

// Refuses the kernel's inode lookup and counts flushes, of the layer and of the bare loop alike.
class Counting final : public sys::faults::Hook {
 public:
  int fail(const sys::faults::Site& site) override {
    if (site.call == sys::faults::Call::fsync) ++fsyncs;
    return site.call == sys::faults::Call::open_by_id ? EPERM : 0;
  }
  std::atomic<long> fsyncs{0};
};

fs::path fresh_shelf(const std::string& name) {
  const fs::path root = fs::path(TG_MIRROR_BENCH_SCRATCH) / name;
  fs::remove_all(root);
  fs::create_directories(root / "Notes");
  fs::create_directories(root / ".staging");
  for (int i = 0; i < entries; ++i) {
    std::ofstream(root / "Notes" / ("n" + std::to_string(i) + ".md")) << "note " << i << "\n";
  }
  // The setup's own writes reach the disk before the clock runs.
  ::sync();
  return root;
}

std::string words(int i) {
  return "note " + std::to_string(i) + "\n";
}

struct Timing {
  double seconds[4] = {};
  long fsyncs = 0;
  int ops = 0;
};

void report(benchmark::State& state, const Timing& timing) {
  for (int k = 0; k < 4; ++k) {
    state.counters[std::string(kinds[k]) + "_us"] = timing.seconds[k] * 1e6 / per_kind;
  }
  state.counters["fsyncs_per_op"] = static_cast<double>(timing.fsyncs) / timing.ops;
}

void apply_mixed(benchmark::State& state) {
  Timing timing;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = fresh_shelf("apply");
    auto opened = staging::ShelfFolder::open((root / "Notes").string(),
                                             (root / ".staging").string(), "Bench", false);
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    staging::ShelfFolder& shelf = **opened;
    std::vector<std::string> ids(entries);
    for (int i = 0; i < entries; ++i) {
      const std::string path = (root / "Notes" / ("n" + std::to_string(i) + ".md")).string();
      ids[i] = sys::file_id_text(*sys::open_attributes(path))->id;
      shelf.remember(ids[i], path);
    }
    Counting counting;
    sys::faults::ScopedHook hook(counting);
    state.ResumeTiming();
    for (int n = 0; n < per_kind; ++n) {
      for (int k = 0; k < 4; ++k) {
        const int i = n * 4 + k;
        const std::string name = "n" + std::to_string(i) + ".md";
        const auto start = clock_type::now();
        staging::ExecuteAnswer answer;
        switch (k) {
          case 0:
            answer = shelf.apply(staging::Write{"b", ids[i], {"@root", name}, words(i), "new\n"});
            break;
          case 1:
            answer = shelf.apply(staging::Remove{"b", ids[i], {"@root", name}, words(i), false});
            break;
          case 2:
            answer = shelf.apply(
                staging::Move{"b", ids[i], {"@root", name}, {"@root", "m" + name}, words(i)});
            break;
          default:
            answer = shelf.apply(staging::Create{"b", {"@root", "c" + name}, "made\n"});
        }
        timing.seconds[k] += std::chrono::duration<double>(clock_type::now() - start).count();
        if (!std::holds_alternative<staging::Done>(answer)) {
          state.SkipWithError("an operation was refused");
          return;
        }
      }
    }
    timing.ops += 4 * per_kind;
    timing.fsyncs += counting.fsyncs.load();
  }
  report(state, timing);
}

// The same steps by path, with nothing checked.
int flush(const fs::path& folder, Timing& timing) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  const int result = ::fsync(fd);
  ::close(fd);
  ++timing.fsyncs;
  return result;
}

void write_new(const fs::path& path, const std::string& bytes, Timing& timing) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  (void)!::write(fd, bytes.data(), bytes.size());
  ::fsync(fd);
  ++timing.fsyncs;
  ::close(fd);
  flush(path.parent_path(), timing);
}

void bare_mixed(benchmark::State& state) {
  Timing timing;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = fresh_shelf("bare");
    const fs::path notes = root / "Notes";
    const fs::path staging = root / ".staging";
    state.ResumeTiming();
    for (int n = 0; n < per_kind; ++n) {
      for (int k = 0; k < 4; ++k) {
        const int i = n * 4 + k;
        const std::string name = "n" + std::to_string(i) + ".md";
        const auto start = clock_type::now();
        const fs::path temp = staging / ("tmp" + std::to_string(i));
        const fs::path aside = staging / ("aside" + std::to_string(i));
        switch (k) {
          case 0:
            write_new(temp, "new\n", timing);
            renameat2(AT_FDCWD, (notes / name).c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
            flush(staging, timing);
            flush(notes, timing);
            renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, (notes / name).c_str(), RENAME_NOREPLACE);
            flush(notes, timing);
            flush(staging, timing);
            break;
          case 1:
            renameat2(AT_FDCWD, (notes / name).c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
            flush(staging, timing);
            flush(notes, timing);
            break;
          case 2:
            renameat2(AT_FDCWD, (notes / name).c_str(), AT_FDCWD, (notes / ("m" + name)).c_str(),
                      RENAME_NOREPLACE);
            flush(notes, timing);
            break;
          default:
            write_new(temp, "made\n", timing);
            renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, (notes / ("c" + name)).c_str(),
                      RENAME_NOREPLACE);
            flush(notes, timing);
            flush(staging, timing);
        }
        timing.seconds[k] += std::chrono::duration<double>(clock_type::now() - start).count();
      }
    }
    timing.ops += 4 * per_kind;
  }
  report(state, timing);
}

// Run with --benchmark_repetitions: the disk's flush times swing with the machine's load.
BENCHMARK(bare_mixed)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(apply_mixed)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
