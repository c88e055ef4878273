// Hashing speed: a 1 GiB file through the mirror's hashing, beside `sha256sum` and
// `openssl dgst -sha256` on the same file in the same run, and OpenSSL's SHA-256 over memory (the
// machine's own ceiling); and 10,000 small notes through the scan's hash cache, cold and warm.
//
// The files live in the build tree (a real disk) and are read from the page cache after the
// first pass, so the numbers are hashing speed, not disk speed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "files/hash_cache.h"
#include "files/hashing.h"
#include "sys/sha256.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tg::mirror;

constexpr std::uint64_t big_bytes = 1ull << 30;
constexpr int note_count = 10'000;

fs::path scratch() {
  const fs::path path = TG_MIRROR_BENCH_SCRATCH;
  fs::create_directories(path);
  return path;
}

// Made on the first call and kept on disk for later runs. Checking the exact size means a file cut
// short by an interrupted run is written again, and the fixed seed gives the same bytes each time.
const std::string& big_file() {
  static const std::string path = [] {
    const fs::path file = scratch() / "one-gibibyte.bin";
    if (!fs::exists(file) || fs::file_size(file) != big_bytes) {
      std::mt19937_64 random(42);
      // 131,072 words of eight bytes make a 1 MiB piece, so the loop below writes 1,024 of them.
      std::vector<std::uint64_t> piece((1 << 20) / 8);
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      for (std::uint64_t written = 0; written < big_bytes; written += 1 << 20) {
        for (auto& word : piece) word = random();
        out.write(reinterpret_cast<const char*>(piece.data()), 1 << 20);
      }
    }
    return file.string();
  }();
  return path;
}

struct Note {
  std::string id;
  std::string path;
  files::ListedFile listed;
};

// Notes already on disk are reused. A length is drawn only for a missing note, so refilling a
// partly emptied folder can give other lengths than a fresh run.
const std::vector<Note>& notes() {
  static const std::vector<Note> made = [] {
    const fs::path folder = scratch() / "notes";
    fs::create_directories(folder);
    std::mt19937 random(7);
    std::vector<Note> out;
    for (int i = 0; i < note_count; ++i) {
      const fs::path file = folder / ("note-" + std::to_string(i) + ".md");
      if (!fs::exists(file)) {
        std::string text = "# Note " + std::to_string(i) + "\n\n";
        // Between 200 and 3,999 bytes; the text grows by whole sentences, so it can end slightly
        // past this.
        const std::size_t length = 200 + random() % 3800;
        while (text.size() < length) text += "Some words of a note, written on a day. ";
        std::ofstream(file, std::ios::binary) << text;
      }
      // The stream above is a temporary, closed at the end of its statement, so the size and times
      // read here already include the text.
      sys::SysResult<sys::Handle> handle = sys::open_attributes(file.string());
      const sys::EntryStat st = *sys::stat_entry(*handle);
      out.push_back({sys::file_id_text(*handle)->id,
                     file.string(),
                     {st.size, st.modified_ns, st.changed_ns}});
    }
    return out;
  }();
  return made;
}

// Runs a command found through PATH and waits for it, so an iteration covers process start,
// hashing and exit. A failed start, a signal or a non-zero exit marks the benchmark as failed.
void run(const std::vector<std::string>& argv, benchmark::State& state) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // posix_spawnp finds the end of the arguments by this null. The other pointers lead into argv's
  // strings, which must stay alive until the call returns.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is standard output, so the printed digests do not mix with the benchmark's
  // report.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    state.SkipWithError(("cannot start " + argv[0]).c_str());
    return;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    state.SkipWithError((argv[0] + " failed").c_str());
}

void BM_MirrorHash1GiB(benchmark::State& state) {
  // Fetched before the loop, so that writing the gigabyte on a first run is not timed.
  const std::string& path = big_file();
  for (auto _ : state) {
    // Opened anew in each iteration, as the commands beside it must do too.
    sys::SysResult<sys::Handle> file = sys::open_entry(path, sys::OpenMode::read_file);
    benchmark::DoNotOptimize(files::hash_open_file(*file)->identity);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_bytes));
}

void BM_Sha256sum1GiB(benchmark::State& state) {
  const std::string& path = big_file();
  for (auto _ : state) run({"sha256sum", path}, state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_bytes));
}

void BM_OpensslDgst1GiB(benchmark::State& state) {
  const std::string& path = big_file();
  for (auto _ : state) run({"openssl", "dgst", "-sha256", path}, state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_bytes));
}

// The machine's ceiling: OpenSSL's SHA-256 over bytes already in memory, in the same pieces.
void BM_Sha256InMemory(benchmark::State& state) {
  // 256 pieces of 262,144 bytes are 64 MiB per iteration, a sixteenth of the big file, so compare
  // bytes per second with the other benchmarks and not the times.
  const std::string piece(262'144, 'x');
  for (auto _ : state) {
    sys::Sha256 digest;
    for (int i = 0; i < 256; ++i) digest.update(piece);
    benchmark::DoNotOptimize(digest.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 256 * piece.size()));
}

// One pass over all notes, shared by the cold and warm runs: what differs is only what carried
// already holds. It stops at the first note that fails.
void hash_notes(files::CarriedFiles& carried, benchmark::State& state) {
  for (const Note& note : notes()) {
    if (!files::hash_scanned_file(carried, note.id, note.path, note.listed)) {
      state.SkipWithError("a note could not be hashed");
      return;
    }
  }
}

void BM_TenThousandNotesColdCache(benchmark::State& state) {
  // Builds the notes before timing starts; otherwise the first iteration would pay for writing
  // them.
  notes();
  for (auto _ : state) {
    // A new one per iteration, so no hash from an earlier pass can be reused.
    files::CarriedFiles carried{"", 1ull << 30, {}};
    hash_notes(carried, state);
  }
  state.SetItemsProcessed(state.iterations() * note_count);
}

void BM_TenThousandNotesWarmCache(benchmark::State& state) {
  files::CarriedFiles carried{"", 1ull << 30, {}};
  // The notes were written moments ago in a fresh run; a later clock lets the cache keep them.
  carried.hashes.now_ns = [] { return files::HashCache::wall_clock_ns() + files::settle_ns; };
  // The untimed pass that fills the cache, and builds the notes if no benchmark has yet.
  hash_notes(carried, state);
  // With fewer than 10,000 entries kept, the timed passes would hash some notes again and the
  // result would not be a warm one.
  if (carried.hashes.size() != note_count) state.SkipWithError("the cache kept too few notes");
  for (auto _ : state) hash_notes(carried, state);
  state.SetItemsProcessed(state.iterations() * note_count);
}

// Wall time is used throughout because the commands hash in child processes, whose work does not
// show in this process's CPU time. The gigabyte runs are held to five iterations each.
BENCHMARK(BM_Sha256InMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MirrorHash1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sha256sum1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OpensslDgst1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TenThousandNotesColdCache)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TenThousandNotesWarmCache)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
