// The mirror loop over a big shelf, the whole of it: the page's pass (the real pass over a real
// device engine running the notes app, in node, `mirror_loop_page.ts`) asking this process's
// native mirror shell (the program's own command bodies over a real folder) for every step, one
// line each way standing in for the road. On a shelf of 10,000 notes of 1-8 KiB in 200 folders
// and 500 pictures, in this order:
//  - WriteOut: the shelf written out to an empty folder by passes until idle, beside `tar -x` of
//    the same tree;
//  - QuietPass: paired turns of the native scan alone of the folder (as the pass asks it, with
//    the stamps the page holds, and with every note's words) and a whole pass with nothing
//    changed; the page's share (its time less its waits on the shell), the road's share (the
//    waits less the shell's own time) and the whole, each beside the scan alone;
//  - Save: 50 editor saves (a hidden temporary, then a rename) each followed at once by a pass,
//    save to the engine's change, p50 and p95, in a 100-note shelf and in the big one; the wake
//    that starts the pass (the hints poller, every 500 ms) comes on top in the program;
//  - BaseHeap: the mirror base read back as a new page reads it, node's heap beside the words.
// Run by hand (it starts `node` on the bundled page script); a filter runs a stage alone, the shelf
// written out first:
//   build/release/native/mirror_loop_bench
// TG_LOOP_BENCH_NOTES and TG_LOOP_BENCH_PICTURE_BYTES (default 10000 and 256 KiB) size the shelf;
// TG_LOOP_BENCH_NODE_ARG hands node one more argument (--cpu-prof, say).
// Plain files: the shell opens the folder without placeholders, as it does with no mount.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "files/hashing.h"
#include "mirror_shell/execute.h"
#include "mirror_shell/lifecycle.h"
#include "mirror_shell/mirror_state.h"
#include "mirror_shell/scan_answer.h"
#include "mirror_shell/shelf_folders.h"
#include "mirror_shell/staging_commands.h"
#include "staging/shelf_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using tg::mirror_shell::MirrorState;

double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

const int kNotes = env_int("TG_LOOP_BENCH_NOTES", 10'000);
constexpr int kFolders = 200;
constexpr int kPictures = 500;
const int kPictureBytes = env_int("TG_LOOP_BENCH_PICTURE_BYTES", 256 * 1024);
constexpr int kSmallNotes = 100;
constexpr int kSaves = 50;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The node process running the page's side, spoken to in lines.
class Page {
 public:
  Page() = default;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  ~Page() { stop(); }

  bool start(const std::string& script) {
    // A page process that died must not end the bench before it removes its scratch folder.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (pipe(in) != 0) return false;
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> argv = {TG_NODE, "--expose-gc", "--max-old-space-size=8192"};
    // TG_LOOP_BENCH_NODE_ARG: one more argument for node (a profiler's, say).
    if (const char* extra = std::getenv("TG_LOOP_BENCH_NODE_ARG");
        extra != nullptr && *extra != '\0')
      argv.emplace_back(extra);
    argv.push_back(script);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const bool started = posix_spawn(&pid_, TG_NODE, &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    return started && to_ != nullptr && from_ != nullptr;
  }

  void stop() {
    if (to_ != nullptr) {
      std::fputs("{\"do\":\"quit\"}\n", to_);
      std::fclose(to_);
      to_ = nullptr;
    }
    if (from_ != nullptr) {
      std::fclose(from_);
      from_ = nullptr;
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = 0;
    }
  }

  void write_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), to_);
    std::fputc('\n', to_);
    std::fflush(to_);
  }

  std::optional<std::string> read_line() {
    std::string line;
    char buffer[1 << 16];
    while (std::fgets(buffer, sizeof buffer, from_) != nullptr) {
      line += buffer;
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        return line;
      }
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// The shell: the mirror's state over the bench's root, and its answers to the page's calls.
struct Shell {
  fs::path root;
  fs::path store;
  MirrorState state;
  double served_ms = 0;                   // the shell's own time on the calls since the last reset
  double served_total_ms = 0;             // and since the start
  std::size_t scan_bytes = 0;             // the last scan answer's length
  std::optional<std::string> last_known;  // the stamps the page sent with its last scan
  int calls = 0;
  int creates = 0;

  std::string answer(const json& call) {
    const std::string name = call.at("call");
    const std::string folder = call.value("folder", "");
    auto wrap = [](const tg::Result<nlohmann::ordered_json>& r) {
      return r ? "J" + r->dump() : "E" + r.error();
    };
    if (name == "scan") {
      std::optional<std::string> at;
      if (call.at("root").is_string()) at = call.at("root").get<std::string>();
      std::optional<std::string> known;
      if (call.contains("known") && call.at("known").is_string()) {
        known = call.at("known").get<std::string>();
      }
      last_known = known;
      auto r = tg::mirror_shell::scan_shelf_folder(state, folder, at, known);
      if (r) scan_bytes = r->size();
      return r ? "R" + *r : "E" + r.error();
    }
    if (name == "execute") {
      const std::string op = call.at("op");
      if (op.starts_with("{\"kind\":\"create\"")) ++creates;
      auto r = tg::mirror_shell::execute_disk_op(state, folder, op);
      return r ? "R" + *r : "E" + r.error();
    }
    if (name == "hints") return "J" + tg::mirror_shell::hints_json(state).dump();
    if (name == "staging") return wrap(tg::mirror_shell::staging_listing(state, folder));
    if (name == "confirm")
      return wrap(tg::mirror_shell::confirm(state, folder, call.at("file").get<std::string>(),
                                            call.at("sha256").get<std::string>()));
    if (name == "settle")
      return wrap(tg::mirror_shell::settle(state, folder, call.at("lock"), call.at("unlock")));
    if (name == "keep") {
      auto shelf = state.shelf_folder(folder);
      if (!shelf) return "E" + shelf.error();
      (*shelf)->keep(call.at("ids").get<std::vector<std::string>>());
      return "Jnull";
    }
    if (name == "take")
      return wrap(tg::mirror_shell::take_file(state, folder, call.at("file").get<std::string>(),
                                              call.at("sha256").get<std::string>()));
    if (name == "clean")
      return wrap(tg::mirror_shell::clean_staged(state, folder, call.at("name").get<std::string>(),
                                                 call.at("ingested").get<bool>()));
    return "Ethe benchmark's shell does not serve " + name;
  }
};

// Everything the stages share, made once.
struct Bench {
  fs::path scratch;
  Shell shell;
  Page page;
  std::string error;
  std::vector<std::pair<std::string, std::uint64_t>> pictures;

  Bench() {
    char pattern[] = TG_LOOP_BENCH_SCRATCH "/loop-XXXXXX";
    fs::create_directories(TG_LOOP_BENCH_SCRATCH);
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
      error = "no scratch folder";
      return;
    }
    scratch = made;
    shell.root = scratch / "TesselGrove";
    shell.store = scratch / "store";
    fs::create_directories(shell.store);
    make_pictures();
    if (!page.start(TG_LOOP_BENCH_PAGE)) error = "node did not start";
  }
  ~Bench() {
    page.stop();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }

  void make_pictures() {
    for (int i = 0; i < kPictures; ++i) {
      std::string bytes(static_cast<std::size_t>(kPictureBytes) + static_cast<std::size_t>(i) * 97,
                        static_cast<char>(i));
      bytes.replace(0, 16, "picture " + std::to_string(i));
      const fs::path part = shell.store / "part";
      std::ofstream(part, std::ios::binary) << bytes;
      auto hash = tg::mirror::files::hash_file_at_path(part.string());
      if (!hash) {
        error = "a picture could not be hashed";
        return;
      }
      fs::rename(part, shell.store / hash->identity);
      pictures.emplace_back(hash->identity, hash->size);
    }
  }

  bool open(const std::string& folder) {
    auto opened = tg::mirror_shell::open_shelf_folder(shell.state, shell.root, shell.store, folder,
                                                      folder == "Big" ? "BigShelf" : "SmallShelf",
                                                      std::uint64_t{64} << 20);
    if (!opened) error = "the shelf folder did not open: " + opened.error();
    return opened.ok();
  }

  // Sends a command and serves the page's calls until it is done.
  std::optional<json> command(const json& what) {
    page.write_line(what.dump());
    for (;;) {
      auto line = page.read_line();
      if (!line) {
        error = "the page's process ended";
        return std::nullopt;
      }
      json message = json::parse(*line);
      if (message.contains("call")) {
        const auto from = Clock::now();
        const std::string answer = shell.answer(message);
        const double served = ms_since(from);
        shell.served_ms += served;
        shell.served_total_ms += served;
        ++shell.calls;
        page.write_line(answer);
        continue;
      }
      if (message.contains("error")) {
        error = "the page: " + message.at("error").get<std::string>();
        return std::nullopt;
      }
      return message.at("done");
    }
  }

  std::optional<json> pass(const std::string& folder) {
    shell.served_ms = 0;
    shell.calls = 0;
    auto done = command({{"do", "pass"}, {"shelf", folder}});
    if (done && done->at("status") == "refused") {
      error = "a pass was refused: " + done->value("why", "");
      return std::nullopt;
    }
    return done;
  }

  // Passes until one is idle; false on a refusal or after `most`.
  bool settle(const std::string& folder, int most = 200) {
    for (int i = 0; i < most; ++i) {
      auto done = pass(folder);
      if (!done) return false;
      if (done->at("status") == "idle") return true;
    }
    error = "the folder did not settle";
    return false;
  }

  bool set_up(const std::string& folder, int notes, bool with_pictures) {
    json setup = {{"do", "setup"},
                  {"shelf", folder},
                  {"folders", notes >= kFolders ? kFolders : 10},
                  {"notes", notes},
                  {"pictures", json::array()}};
    if (with_pictures)
      for (const auto& [sha, size] : pictures) setup["pictures"].push_back({sha, size});
    return open(folder) && command(setup).has_value();
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// The big shelf, set up once by whichever stage runs first.
bool big_shelf() {
  static const bool made = bench().error.empty() && bench().set_up("Big", kNotes, true);
  return made;
}

// False, with the stage skipped and the bench's last error said, when `ok` is false.
bool need(benchmark::State& state, bool ok) {
  if (!ok) state.SkipWithError(bench().error.empty() ? "failed" : bench().error.c_str());
  return ok;
}

bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// The shelf written out by passes into its empty folder, beside `tar -x` of the same tree.
void WriteOut(benchmark::State& state) {
  Bench& b = bench();
  if (!need(state, b.error.empty())) return;
  if (!need(state, big_shelf())) return;
  double pass_ms = 0;
  const double served_before = b.shell.served_total_ms;
  for (auto _ : state) {
    const auto from = Clock::now();
    if (!need(state, b.settle("Big"))) return;
    pass_ms = ms_since(from);
  }
  const fs::path tar = b.scratch / "big.tar";
  const fs::path out = b.scratch / "untarred";
  fs::create_directories(out);
  if (!need(state,
            run("tar -cf '" + tar.string() + "' -C '" + (b.shell.root / "Big").string() + "' .")))
    return;
  const auto from = Clock::now();
  const bool untarred = run("tar -xf '" + tar.string() + "' -C '" + out.string() +
                            "' && sync -f '" + out.string() + "'");
  if (!need(state, untarred)) return;
  const double tar_ms = ms_since(from);
  fs::remove_all(out);
  fs::remove(tar);
  state.counters["passes_ms"] = pass_ms;
  state.counters["tar_x_ms"] = tar_ms;
  state.counters["x_tar"] = pass_ms / tar_ms;
  state.counters["creates"] = b.shell.creates;
  // The native shell's own share of the write-out (its steps, scans and the rest).
  state.counters["shell_ms"] = b.shell.served_total_ms - served_before;
}

// Paired turns: the native scan alone as the pass asks it (with the stamps the page holds), the
// scan of every note's words as a request without stamps gets it, then a whole pass with nothing
// changed.
void QuietPass(benchmark::State& state) {
  Bench& b = bench();
  if (!need(state, b.error.empty() && big_shelf())) return;
  if (!need(state, b.settle("Big"))) return;
  // Stamps are given once a note's last change is older than the settling time: one pass after
  // it takes them into the base, as the program's next wake would.
  std::this_thread::sleep_for(std::chrono::nanoseconds(tg::mirror::staging::stamp_settle_ns) +
                              std::chrono::milliseconds(500));
  if (!need(state, b.settle("Big"))) return;
  std::vector<double> scan, full, whole, page, road;
  std::size_t full_bytes = 0;
  auto folder = b.shell.state.shelf_folder("Big");
  if (!need(state, folder.ok())) return;
  std::optional<std::string> root_id;
  {
    auto first = tg::mirror_shell::scan_shelf_folder(b.shell.state, "Big", std::nullopt);
    if (!need(state, first.ok())) return;
    root_id = json::parse(*first).at("root").get<std::string>();
  }
  for (auto _ : state) {
    const auto from = Clock::now();
    auto alone =
        tg::mirror_shell::scan_shelf_folder(b.shell.state, "Big", root_id, b.shell.last_known);
    scan.push_back(ms_since(from));
    if (!need(state, alone.ok() && alone->starts_with("{\"status\":\"quiet\""))) return;
    const auto full_from = Clock::now();
    auto every = tg::mirror_shell::scan_shelf_folder(b.shell.state, "Big", root_id);
    full.push_back(ms_since(full_from));
    if (!need(state, every.ok() && every->starts_with("{\"status\":\"quiet\""))) return;
    full_bytes = every->size();
    const auto pass_from = Clock::now();
    auto done = b.pass("Big");
    const double pass_ms = ms_since(pass_from);
    if (!need(state, done.has_value())) return;
    if (done->at("status") != "idle") {
      state.SkipWithError("a quiet pass was not idle");
      return;
    }
    whole.push_back(pass_ms);
    page.push_back(done->at("pageMs").get<double>());
    road.push_back(done->at("waitedMs").get<double>() - b.shell.served_ms);
    state.SetIterationTime(pass_ms / 1000);
  }
  const double s = median(scan);
  state.counters["scan_ms"] = s;
  state.counters["pass_ms"] = median(whole);
  state.counters["page_ms"] = median(page);
  state.counters["road_ms"] = median(road);
  state.counters["pass_x_scan"] = median(whole) / s;
  state.counters["page_x_scan"] = median(page) / s;
  state.counters["road_x_scan"] = median(road) / s;
  state.counters["answer_MiB"] = static_cast<double>(b.shell.scan_bytes) / (1 << 20);
  const double f = median(full);
  state.counters["full_scan_ms"] = f;
  state.counters["full_answer_MiB"] = static_cast<double>(full_bytes) / (1 << 20);
  state.counters["pass_x_full_scan"] = median(whole) / f;
  state.counters["page_x_full_scan"] = median(page) / f;
}

// 50 editor saves of one note each, a pass started right after each: save to the engine's change.
void Save(benchmark::State& state, const char* folder, int notes) {
  Bench& b = bench();
  if (!need(state, b.error.empty())) return;
  if (std::string(folder) == "Small") {
    static bool made = false;
    if (!made && !need(state, b.set_up("Small", kSmallNotes, false) && b.settle("Small"))) return;
    made = true;
  } else if (!need(state, big_shelf())) {
    return;
  }
  if (!need(state, b.settle(folder))) return;
  const int folders = notes >= kFolders ? kFolders : 10;
  std::mt19937 random(51);
  std::vector<double> saves, quiet;
  for (auto _ : state) {
    // A quiet pass first, the measure's yardstick.
    const auto quiet_from = Clock::now();
    if (!need(state, b.pass(folder).has_value())) return;
    quiet.push_back(ms_since(quiet_from));
    const int n = static_cast<int>(random() % static_cast<unsigned>(notes));
    const fs::path dir = b.shell.root / folder / ("Folder " + std::to_string(n % folders));
    const fs::path file = dir / ("Note " + std::to_string(n) + ".md");
    const fs::path temp = dir / (".Note " + std::to_string(n) + ".md.swp");
    std::string text;
    {
      std::ifstream in(file, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (text.empty()) return state.SkipWithError(("no note at " + file.string()).c_str());
    text += "A line saved in an editor, number " + std::to_string(saves.size()) + ".\n";
    const auto from = Clock::now();
    {
      std::ofstream out(temp, std::ios::binary);
      out << text;
    }
    fs::rename(temp, file);
    auto done = b.pass(folder);
    const double ms = ms_since(from);
    if (!need(state, done.has_value())) return;
    if (done->at("status") != "acted") return state.SkipWithError("the save was not taken in");
    saves.push_back(ms);
    state.SetIterationTime(ms / 1000);
    if (!need(state, b.settle(folder))) return;
  }
  state.counters["p50_ms"] = percentile(saves, 0.5);
  state.counters["p95_ms"] = percentile(saves, 0.95);
  state.counters["quiet_ms"] = median(quiet);
  state.counters["p95_x_quiet"] = percentile(saves, 0.95) / median(quiet);
}

void BaseHeap(benchmark::State& state) {
  Bench& b = bench();
  if (!need(state, b.error.empty() && big_shelf() && b.settle("Big"))) return;
  json figures;
  for (auto _ : state) {
    auto done = b.command({{"do", "heap"}, {"shelf", "Big"}});
    if (!need(state, done.has_value())) return;
    figures = *done;
  }
  state.counters["items"] = figures.at("items").get<double>();
  state.counters["heap_MiB"] = figures.at("heapBytes").get<double>() / (1 << 20);
  state.counters["words_MiB"] = figures.at("wordsBytes").get<double>() / (1 << 20);
  state.counters["heap_x_words"] = figures.at("ratio").get<double>();
}

BENCHMARK(WriteOut)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(QuietPass)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Save, small_shelf, "Small", kSmallNotes)
    ->Iterations(kSaves)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Save, big_shelf, "Big", kNotes)
    ->Iterations(kSaves)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BaseHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
