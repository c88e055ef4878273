// The first read of a dehydrated 10 MiB note through the mount, served from the stored files
// (`cat`, started with posix_spawn, its output to /dev/null), beside `copy_verified` of the same
// stored bytes to a new file: both read, hash, write and flush 10 MiB. Each `cat` iteration
// drops the note's bytes again first, untimed, once those it fetched are called present.
// `TakingTurns` runs one of each per iteration, so that both meet the same load on a busy
// machine (the copy once the fetch's flush is done), and reports the ratio of their sums and of
// their medians, and what starting a `cat` of nothing costs (`spawn_median_ms`), part of the
// first figure and not of the second.
//
// Needs /dev/fuse; without it the mount benchmark reports the reason and stops. As a desktop user
// (no read-ahead raised, mounted through fusermount3):
//   sh cloudfiles/tests/as_fuse_user.sh build/release/mirror/bench/mirror_hydrate_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cloudfiles/placeholder.h"
#include "cloudfiles/record.h"
#include "files/hashing.h"
#include "hydrate/connection.h"
#include "hydrate/hydrator.h"
#include "sync_root/sync_root.h"
#include "sys/anchor.h"
#include "sys/cloud_files.h"
#include "sys/handle.h"
#include "sys/sha256.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tg::mirror;
namespace cloudfiles = tg::cloudfiles;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNoteBytes = 10u << 20;

class NobodyAsked final : public hydrate::FetchAsker {
 public:
  bool ask(const hydrate::FetchRequest&) override { return false; }
};

bool run_cat(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char arg0[] = "cat";
  std::string file = path;
  char* argv[] = {arg0, file.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Setup {
  fs::path base;
  std::string root;
  std::string store;
  std::string identity;
  std::string note;
  std::shared_ptr<hydrate::Hydrator> hydrator;
  std::unique_ptr<hydrate::SyncRootConnection> connection;
  std::string failed;

  Setup() {
    // A desktop user's run (cloudfiles/tests/as_fuse_user.sh) hands over a folder it may write.
    const char* given = std::getenv("TG_MIRROR_SCRATCH");
    base = fs::path(given != nullptr && *given != '\0' ? given : TG_MIRROR_BENCH_SCRATCH) /
           ("hydrate." + std::to_string(getpid()));
    fs::remove_all(base);
    root = (base / "TesselGrove").string();
    store = (base / "store").string();
    fs::create_directories(base / "TesselGrove" / "notes");
    fs::create_directories(store);
    std::string bytes(kNoteBytes, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    identity = sys::hex_lower(sys::sha256(bytes));
    std::ofstream(store + "/" + identity, std::ios::binary) << bytes;

    const cloudfiles::Places places{(base / "data").string(), (base / "bookmarks").string()};
    cloudfiles::SyncRoots roots(places);
    if (auto r = sync_root::register_sync_root(roots, root, "Tessel Grove", "icon", "1"); !r) {
      failed = r.error();
      return;
    }
    auto started = hydrate::start_hydrator(store, std::make_shared<NobodyAsked>());
    if (!started) {
      failed = started.error();
      return;
    }
    hydrator = *started;
    hydrate::ConnectOptions options;
    options.places = places;
    auto connected = hydrate::connect_sync_root(root, std::make_shared<watch::ChangeCounters>(),
                                                hydrator, options);
    if (!connected) {
      failed = connected.error();
      return;
    }
    connection = std::move(connected).value();
    if (!connection->mounted()) {
      failed = "not mounted: " + connection->why_not_mounted();
      return;
    }
    if (!sys::create_placeholder(root + "/notes", "big.bin", identity, kNoteBytes)) {
      failed = "no placeholder";
      return;
    }
    note = root + "/notes/big.bin";
  }
  ~Setup() {
    connection.reset();
    hydrator.reset();
    fs::remove_all(base);
  }

  // Drops the note's bytes below the mount (through the anchor) and tells the filter. A reader
  // is answered from memory while the fetched bytes are flushed, so after a read the bytes are
  // called present only a moment later: until then the file looks as if it had none, while the
  // kernel holds every page the reader was handed. So after a read this waits until the bytes
  // are present and drops them then (which also drops the kernel's pages); the filter may keep
  // the reader's file open a moment after `cat` ends (busy): asked again, up to 10 s.
  bool dehydrate() {
    if (!read_since_drop) return true;
    for (int i = 0; i < 1000; ++i) {
      if (dehydrate_once()) {
        read_since_drop = false;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits (up to 10 s) until the bytes a read fetched are flushed and called present.
  bool settled() {
    for (int i = 0; i < 1000; ++i) {
      // Opening it for reading is refused until its bytes are present.
      if (sys::SysResult<sys::Handle> file = sys::open_entry(note, sys::OpenMode::write_file)) {
        auto record = cloudfiles::read_record(file->fd());
        if (record && cloudfiles::wholly_present(*record)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  bool dehydrate_once() {
    sys::SysResult<sys::Handle> file = sys::open_entry(note, sys::OpenMode::write_file);
    if (!file) return false;
    auto record = cloudfiles::read_record(file->fd());
    if (!record || !cloudfiles::wholly_present(*record)) return false;
    auto stamp = cloudfiles::stamp_of(file->fd());
    if (!stamp) return false;
    auto dropped = cloudfiles::dehydrate(file->fd(), *stamp);
    sys::changed_file(file->fd());
    return dropped && *dropped == cloudfiles::Outcome::done;
  }
  // Reads the note with `cat`.
  bool read_note() {
    read_since_drop = true;
    return run_cat(note);
  }
  bool read_since_drop = false;
};

Setup& setup() {
  static Setup* const instance = new Setup;
  return *instance;
}

void FirstCatOfADehydratedNote(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failed.empty()) {
    state.SkipWithError(s.failed.c_str());
    return;
  }
  for (auto _ : state) {
    if (!s.dehydrate()) {
      state.SkipWithError("the note's bytes could not be dropped");
      return;
    }
    const auto start = Clock::now();
    const bool ok = s.read_note();
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!ok) {
      state.SkipWithError("cat failed");
      return;
    }
    state.SetIterationTime(took.count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kNoteBytes));
}
BENCHMARK(FirstCatOfADehydratedNote)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void CopyVerifiedOfTheSameBytes(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failed.empty()) {
    state.SkipWithError(s.failed.c_str());
    return;
  }
  const std::string source = s.store + "/" + s.identity;
  const std::string target = (s.base / "copy.bin").string();
  for (auto _ : state) {
    fs::remove(target);
    const auto start = Clock::now();
    auto copied = files::copy_verified(source, target, s.identity);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!copied) {
      state.SkipWithError(copied.error().text.c_str());
      return;
    }
    state.SetIterationTime(took.count());
  }
  fs::remove(target);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kNoteBytes));
}
BENCHMARK(CopyVerifiedOfTheSameBytes)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The two taking turns, one of each per iteration, so that both meet the same load: the
// counters give each one's mean and the ratio of their sums.
void TakingTurns(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failed.empty()) {
    state.SkipWithError(s.failed.c_str());
    return;
  }
  const std::string source = s.store + "/" + s.identity;
  const std::string target = (s.base / "copy.bin").string();
  double cat_total = 0;
  double copy_total = 0;
  std::vector<double> cats;
  std::vector<double> copies;
  std::vector<double> spawns;
  for (auto _ : state) {
    if (!s.dehydrate()) {
      state.SkipWithError("the note's bytes could not be dropped");
      return;
    }
    fs::remove(target);
    auto start = Clock::now();
    const bool ok = s.read_note();
    const std::chrono::duration<double> cat = Clock::now() - start;
    // The copy starts once the fetched bytes are flushed (untimed): their flush runs after the
    // reader has them, and would otherwise share the disk with the copy's own.
    if (ok && !s.settled()) {
      state.SkipWithError("the note's bytes were never called present");
      return;
    }
    start = Clock::now();
    auto copied = files::copy_verified(source, target, s.identity);
    const std::chrono::duration<double> copy = Clock::now() - start;
    if (!ok || !copied) {
      state.SkipWithError("cat or the copy failed");
      return;
    }
    cat_total += cat.count();
    copy_total += copy.count();
    cats.push_back(cat.count());
    copies.push_back(copy.count());
    // What starting `cat` costs alone, which the copy does not pay (untimed for the ratio).
    start = Clock::now();
    (void)run_cat("/dev/null");
    spawns.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    state.SetIterationTime(cat.count() + copy.count());
  }
  fs::remove(target);
  const double n = static_cast<double>(state.iterations());
  state.counters["cat_ms"] = cat_total / n * 1000;
  state.counters["copy_verified_ms"] = copy_total / n * 1000;
  state.counters["ratio"] = cat_total / copy_total;
  // On a loaded machine a few turns take many times the rest; the medians say what is typical.
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  if (!cats.empty()) {
    const double cat_median = median(cats);
    const double copy_median = median(copies);
    state.counters["cat_median_ms"] = cat_median * 1000;
    state.counters["copy_median_ms"] = copy_median * 1000;
    state.counters["median_ratio"] = cat_median / copy_median;
    state.counters["spawn_median_ms"] = median(spawns) * 1000;
  }
}
BENCHMARK(TakingTurns)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete &setup();
  return 0;
}
