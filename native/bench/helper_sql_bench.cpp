// The SQL operations beside the sqlite3 shell: 100,000 rows (an integer key, about 80 bytes of
// text, a real and a 32-byte blob) inserted in one transaction and read back whole, WAL and
// synchronous FULL. The host runs them through op_helper_sql_run and op_helper_sql_all with
// bound values; the shell runs the same statements with literal values. Whole-process times
// (this executable runs one host round when started with --host-round) and in-process times.
// The SQLite engine disk beside Python's sqlite3 module: one write of 10,000 note rows, and
// adopting a handed-over copy of 40,000 rows into a new file, each timed from the call to its
// answer (the rows made beforehand on both sides; Python encodes each row's JSON inside its
// time, as the disk does); WAL and synchronous FULL on both.
// Built with the benchmarks and run by hand; the test command does not run it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "helper/runtime/runtime.h"

extern char** environ;

namespace tg::helper::bench {
std::string_view disk_bench_script() noexcept;
}  // namespace tg::helper::bench

namespace {

namespace fs = std::filesystem;
constexpr int kRows = 100000;

const fs::path& scratch() {
  static const fs::path dir = [] {
    char pattern[] = "/tmp/tg-sql-bench-XXXXXX";
    return fs::path(::mkdtemp(pattern));
  }();
  return dir;
}

// The host's round as a module: the database path is the only outside input.
std::string host_module(const std::string& db) {
  return "const ops = globalThis.__tgHelper.core.ops;\n"
         "ops.op_helper_sql_remove('" +
         db +
         "');\n"
         "const h = ops.op_helper_sql_open('" +
         db +
         "');\n"
         "ops.op_helper_sql_exec(h, 'PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
         "CREATE TABLE t(k INTEGER PRIMARY KEY, s TEXT, r REAL, b BLOB)');\n"
         "const text = 'x'.repeat(72); const blob = new Uint8Array(32).fill(7);\n"
         "ops.op_helper_sql_exec(h, 'BEGIN');\n"
         "for (let i = 0; i < " +
         std::to_string(kRows) +
         "; ++i) ops.op_helper_sql_run(h, "
         "'INSERT INTO t VALUES(?, ?, ?, ?)', [i, text + i, i * 0.5, blob]);\n"
         "ops.op_helper_sql_exec(h, 'COMMIT');\n"
         "const rows = ops.op_helper_sql_all(h, 'SELECT k, s, r, b FROM t', []);\n"
         "if (rows.length !== " +
         std::to_string(kRows) +
         ") throw new Error('rows lost');\n"
         "ops.op_helper_sql_close(h);\n";
}

bool host_round(const std::string& db) {
  const std::string code = host_module(db);
  tg::helper::ScriptRun run{"sql_bench.js", code, {}, std::nullopt};
  auto outcome = tg::helper::run_helper_script(std::move(run));
  if (!outcome) std::fprintf(stderr, "%s\n", outcome.error().c_str());
  return outcome.ok();
}

// The same statements for the shell, with literal values.
const fs::path& shell_script() {
  static const fs::path path = [] {
    const fs::path file = scratch() / "shell.sql";
    std::ofstream out(file);
    out << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\n"
           "CREATE TABLE t(k INTEGER PRIMARY KEY, s TEXT, r REAL, b BLOB);\nBEGIN;\n";
    const std::string text(72, 'x');
    const std::string blob = "x'" + std::string(64, '7') + "'";
    for (int i = 0; i < kRows; ++i) {
      out << "INSERT INTO t VALUES(" << i << ", '" << text << i << "', " << i * 0.5 << ", " << blob
          << ");\n";
    }
    out << "COMMIT;\nSELECT k, s, r, b FROM t;\n";
    return file;
  }();
  return path;
}

bool run_process(std::vector<std::string> argv, const std::string& input) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void remove_db(const std::string& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix);
}

void BM_InProcess_Host(benchmark::State& state) {
  const std::string db = (scratch() / "host.db").string();
  for (auto _ : state) {
    if (!host_round(db)) return state.SkipWithError("the host round failed");
  }
}

void BM_Process_Host(benchmark::State& state) {
  const std::string db = (scratch() / "host-process.db").string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (auto _ : state) {
    if (!run_process({self, "--host-round", db}, "")) {
      return state.SkipWithError("the host round failed");
    }
  }
}

void BM_Process_SqliteShell(benchmark::State& state) {
  const std::string db = (scratch() / "shell.db").string();
  const std::string script = shell_script().string();
  for (auto _ : state) {
    state.PauseTiming();
    remove_db(db);
    state.ResumeTiming();
    if (!run_process({"sqlite3", db}, script)) return state.SkipWithError("sqlite3 failed");
  }
}

// The two whole processes taking turns within each iteration, so that the machine's load
// weighs on both alike; the counters give each side's mean and the ratio (goal: <= 1.5).
void BM_Process_TurnsHostAndShell(benchmark::State& state) {
  const std::string host_db = (scratch() / "turn-host.db").string();
  const std::string shell_db = (scratch() / "turn-shell.db").string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string script = shell_script().string();
  using Clock = std::chrono::steady_clock;
  double host_ms = 0, shell_ms = 0;
  for (auto _ : state) {
    remove_db(shell_db);
    const auto t0 = Clock::now();
    const bool host = run_process({self, "--host-round", host_db}, "");
    const auto t1 = Clock::now();
    const bool shell = run_process({"sqlite3", shell_db}, script);
    const auto t2 = Clock::now();
    if (!host || !shell) return state.SkipWithError("a round failed");
    host_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    shell_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["host_ms"] = host_ms / runs;
  state.counters["shell_ms"] = shell_ms / runs;
  state.counters["host_over_shell"] = shell_ms > 0 ? host_ms / shell_ms : 0;
}

// --- the engine disk beside Python's sqlite3

using Clock = std::chrono::steady_clock;

struct Marks {
  std::shared_ptr<std::vector<Clock::time_point>> at;
};

void mark_op(tg::helper::OpScope& call) {
  call.state().borrow<Marks>().at->push_back(Clock::now());
}

// One round of the disk in the host; the seconds between the script's two marks, or -1.
double disk_round(const std::string& db, const std::string& kind, int rows) {
  remove_db(db);
  auto marks = std::make_shared<std::vector<Clock::time_point>>();
  tg::helper::Extension extension;
  extension.name = "tg_bench";
  extension.ops = {{"op_bench_mark", tg::helper::OpKind::sync, false, &mark_op, nullptr}};
  extension.state = [marks](tg::helper::OpState& state) { state.put(Marks{marks}); };
  const std::string code = "const BENCH_PATH = \"" + db + "\";\nconst BENCH_KIND = \"" + kind +
                           "\";\nconst BENCH_ROWS = " + std::to_string(rows) + ";\n" +
                           std::string(tg::helper::bench::disk_bench_script());
  tg::helper::ScriptRun run{"disk_bench.js", code, std::move(extension), std::nullopt};
  auto outcome = tg::helper::run_helper_script(std::move(run));
  if (!outcome || marks->size() != 2) {
    if (!outcome) std::fprintf(stderr, "%s\n", outcome.error().c_str());
    return -1;
  }
  return std::chrono::duration<double>((*marks)[1] - (*marks)[0]).count();
}

// The same rows through Python's sqlite3: the script prints the seconds of its timed part.
const char* const kPythonDisk = R"py(
import json, sqlite3, sys, time
path, kind, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
db = sqlite3.connect(path, isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA synchronous=FULL")
db.execute("CREATE TABLE IF NOT EXISTS _disk (k TEXT PRIMARY KEY, v TEXT NOT NULL) WITHOUT ROWID")
db.execute("CREATE TABLE IF NOT EXISTS _journal (gen INTEGER PRIMARY KEY, keys TEXT NOT NULL, b INTEGER NOT NULL)")
db.execute('CREATE TABLE IF NOT EXISTS "s:rows" (k PRIMARY KEY NOT NULL, t INTEGER NOT NULL, v) WITHOUT ROWID')
rows = [("note\0n%d" % i, {"m": 1, "v": {"title": "Note %d" % i, "n": i}, "x": 1}) for i in range(count)]
start = time.perf_counter()
db.execute("BEGIN IMMEDIATE")
db.executemany('INSERT OR REPLACE INTO "s:rows"(k, t, v) VALUES(?, 0, ?)',
               ((k, json.dumps(v, separators=(",", ":"))) for k, v in rows))
keys = json.dumps([["rows", k] for k, _ in rows])
db.execute("INSERT OR REPLACE INTO _disk(k, v) VALUES('fence', ?)", (json.dumps({"gen": 1, "jb": len(keys)}),))
db.execute("INSERT OR REPLACE INTO _journal(gen, keys, b) VALUES(1, ?, ?)", (keys, len(keys)))
db.execute("COMMIT")
print(time.perf_counter() - start)
)py";

double python_round(const std::string& db, const std::string& kind, int rows) {
  remove_db(db);
  const fs::path script = scratch() / "disk_round.py";
  if (!fs::exists(script)) std::ofstream(script) << kPythonDisk;
  const std::string command =
      "python3 '" + script.string() + "' '" + db + "' " + kind + " " + std::to_string(rows);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = ::pclose(pipe);
  return read && status == 0 ? std::atof(line) : -1;
}

// The host and Python take turns within each iteration, so that the machine's load weighs on
// both alike; the counters give each side's mean and the ratio.
void disk_turns(benchmark::State& state, const std::string& kind, int rows) {
  const std::string host_db = (scratch() / ("disk-" + kind + ".db")).string();
  const std::string python_db = (scratch() / ("python-" + kind + ".db")).string();
  double host_s = 0, python_s = 0;
  for (auto _ : state) {
    const double host = disk_round(host_db, kind, rows);
    const double python = python_round(python_db, kind, rows);
    if (host < 0 || python < 0) return state.SkipWithError("a round failed");
    state.SetIterationTime(host);
    host_s += host;
    python_s += python;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["host_ms"] = 1000 * host_s / runs;
  state.counters["python_ms"] = 1000 * python_s / runs;
  state.counters["host_over_python"] = python_s > 0 ? host_s / python_s : 0;
}

void BM_Disk_Write10000Rows_BesidePython(benchmark::State& state) {
  disk_turns(state, "write", 10000);
}
void BM_Disk_Adopt40000Rows_BesidePython(benchmark::State& state) {
  disk_turns(state, "adopt", 40000);
}

BENCHMARK(BM_Disk_Write10000Rows_BesidePython)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);
BENCHMARK(BM_Disk_Adopt40000Rows_BesidePython)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_Process_TurnsHostAndShell)->Unit(benchmark::kMillisecond)->MinTime(6)->UseRealTime();
BENCHMARK(BM_InProcess_Host)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Process_Host)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Process_SqliteShell)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--host-round") return host_round(argv[2]) ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(scratch());
  return 0;
}
