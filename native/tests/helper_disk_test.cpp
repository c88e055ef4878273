// The SQLite engine disk inside the helper host: the engine disk contract, case by case, each on
// a folder of its own under a fresh temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "helper_test_ops.h"
#include "sqlite_write_fault.h"

namespace tg::helper::testing {
std::string_view disk_contract_in_host_script() noexcept;
std::string_view disk_edges_in_host_script() noexcept;
std::string_view engine_in_host_script() noexcept;
std::string_view disk_room_in_host_script() noexcept;
}  // namespace tg::helper::testing

namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tg-disk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Runs a bundle of cases over a fresh folder: no case fails and the count line ends it.
void run_cases(std::string_view script) {
  TempFolder folder;
  const std::string code =
      "const TEST_FOLDER = " + tg::helper::testing::json_text(folder.path.string()) + ";\n" +
      std::string(script);
  auto got = tg::helper::testing::run_module(code);
  ASSERT_TRUE(got.ok) << got.error;
  ASSERT_FALSE(got.lines.empty());
  for (const auto& line : got.lines) EXPECT_EQ(line.rfind("FAILED", 0), std::string::npos) << line;
  EXPECT_NE(got.lines.back().find(" passed, 0 failed"), std::string::npos) << got.lines.back();
}

TEST(DiskInTheHost, KeepsTheEngineDiskContract) {
  run_cases(tg::helper::testing::disk_contract_in_host_script());
}

TEST(DiskInTheHost, ItsOwnEdges) {
  run_cases(tg::helper::testing::disk_edges_in_host_script());
}

// A quota or a full disk met by the write-ahead log at commit: SQLite's default VFS fails the
// write (the seam stands in for the kernel), and the disk must see device full.
TEST(DiskInTheHost, AFullDeviceAtCommitIsDeviceFull) {
  using tg::helper::testing::SqliteWriteFault;
  tg::helper::testing::write_fault_hook = [](double budget, int error) {
    if (budget < 0) return SqliteWriteFault::disarm();
    SqliteWriteFault::arm(static_cast<std::int64_t>(budget), error);
  };
  struct Row {
    int error;
    int rows;  // 10 meet the fault at the commit; 400 fill SQLite's cache, which spills first
    std::string cause;
  };
  const std::string quota = "disk I/O error (Disk quota exceeded, os error 122)";
  const std::string full = "database or disk is full (No space left on device, os error 28)";
  for (const Row& row : {Row{EDQUOT, 10, quota}, Row{EDQUOT, 400, quota}, Row{ENOSPC, 10, full}}) {
    SCOPED_TRACE(row.cause + ", rows " + std::to_string(row.rows));
    TempFolder folder;
    const std::string code =
        "const TEST_FOLDER = " + tg::helper::testing::json_text(folder.path.string()) +
        ";\nconst FAULT_ERRNO = " + std::to_string(row.error) +
        ";\nconst FAULT_ROWS = " + std::to_string(row.rows) + ";\n" +
        std::string(tg::helper::testing::disk_room_in_host_script());
    auto got = tg::helper::testing::run_module(code);
    SqliteWriteFault::disarm();
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.lines, (std::vector<std::string>{
                             "DeviceFullError: " + row.cause,
                             "room heard: true false",
                             "room heard: true false true",
                             "kept: after before; words of the refused write: 0",
                         }));
  }
  tg::helper::testing::write_fault_hook = nullptr;
}

// Every row of a query, each field as text ("NULL" for NULL).
std::vector<std::vector<std::string>> query(sqlite3* db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return rows;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* text = sqlite3_column_text(statement, i);
      row.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return rows;
}

// One writer process with its standard output on a pipe; SIGKILL and reaped when dropped.
struct Writer {
  pid_t pid = -1;
  int out = -1;
  std::string buffered;

  explicit Writer(std::vector<std::string> words) {
    const auto exe = fs::read_symlink("/proc/self/exe").parent_path() / "disk_writer";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const std::string exe_text = exe.string();
    std::vector<char*> args{const_cast<char*>(exe_text.c_str())};
    for (auto& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    const int failed = posix_spawn(&pid, exe_text.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out = fds[0];
    if (failed != 0) throw std::runtime_error("the writer did not start");
  }

  // The lines the writer told until `deadline` (or until its pipe closed).
  std::vector<std::string> read_until(std::chrono::steady_clock::time_point deadline,
                                      bool stop_at_first_write) {
    std::vector<std::string> lines;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(out, chunk, sizeof chunk);
      if (got <= 0) break;
      buffered.append(chunk, static_cast<std::size_t>(got));
      bool wrote = false;
      for (auto cut = buffered.find('\n'); cut != std::string::npos; cut = buffered.find('\n')) {
        lines.push_back(buffered.substr(0, cut));
        wrote = wrote || lines.back().rfind("w ", 0) == 0;
        buffered.erase(0, cut + 1);
      }
      if (stop_at_first_write && wrote) break;
    }
    return lines;
  }

  // SIGKILL, then every whole line the writer put in the pipe before it died.
  std::vector<std::string> kill_and_drain() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return read_until(std::chrono::steady_clock::now() + std::chrono::seconds(2), false);
  }

  ~Writer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

constexpr long kKept = 50;  // the writer deletes the key written this many writes before

TEST(DiskInTheHost, KeepsEveryAcknowledgedWriteThroughKill9) {
  TempFolder folder;
  const std::string file = (folder.path / "crash.db").string();
  std::mt19937 random(std::random_device{}());
  std::set<long> acked;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> lines;
    {
      Writer writer({"crash", file});
      // The next disk opens and lands a write before it is killed.
      lines = writer.read_until(std::chrono::steady_clock::now() + std::chrono::seconds(60), true);
      const bool landed = std::any_of(lines.begin(), lines.end(),
                                      [](const auto& l) { return l.rfind("w ", 0) == 0; });
      ASSERT_TRUE(landed) << "the writer landed nothing";
      const auto wait =
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random));
      auto more = writer.read_until(std::chrono::steady_clock::now() + wait, false);
      lines.insert(lines.end(), more.begin(), more.end());
      more = writer.kill_and_drain();
      lines.insert(lines.end(), more.begin(), more.end());
    }
    for (const auto& line : lines) {
      if (line.rfind("w ", 0) == 0) acked.insert(std::stol(line.substr(2)));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(query(db, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    const auto fence =
        query(db,
              "SELECT json_valid(v), json_extract(v, '$.gen'), "
              "coalesce(json_type(v, '$.closed'), 'none') FROM _disk WHERE k = 'fence'");
    ASSERT_EQ(fence.size(), 1u);
    EXPECT_EQ(fence[0][0], "1") << "a torn fence record";
    const long gen = std::stol(fence[0][1]);
    EXPECT_TRUE(fence[0][2] == "none" || fence[0][2] == "true") << fence[0][2];
    // Every acknowledged write raised the generation once, fences and unfences more.
    EXPECT_GE(gen, static_cast<long>(acked.size()));
    const auto top = query(db, "SELECT coalesce(max(gen), 0) FROM _journal");
    EXPECT_LE(std::stol(top.at(0).at(0)), gen) << "a journal entry above the fence";
    std::set<long> held;
    for (const auto& row : query(db, "SELECT k FROM \"s:inbox\"")) held.insert(std::stol(row[0]));
    // The highest key written is never deleted; the writes kKept below it were deleted by it.
    const long last = held.empty() ? 0 : *held.rbegin();
    if (!acked.empty()) {
      EXPECT_GE(last, *acked.rbegin()) << "the last acknowledged write lost";
    }
    for (long k : acked) {
      if (k + kKept > last) {
        EXPECT_EQ(held.count(k), 1u) << "acknowledged write " << k << " lost";
      }
    }
    sqlite3_close(db);
  }
}

// Runs the engine's checks over a file: no check fails and the count line ends them.
void run_engine_checks(const std::string& file, const std::string& told) {
  const std::string code = "const TEST_FILE = " + tg::helper::testing::json_text(file) +
                           ", TEST_TOLD = " + told + ";\n" +
                           std::string(tg::helper::testing::engine_in_host_script());
  auto got = tg::helper::testing::run_module(code);
  ASSERT_TRUE(got.ok) << got.error;
  ASSERT_FALSE(got.lines.empty());
  for (const auto& line : got.lines) EXPECT_EQ(line.rfind("FAILED", 0), std::string::npos) << line;
  EXPECT_NE(got.lines.back().find(" passed, 0 failed"), std::string::npos) << got.lines.back();
}

// The device engine over one SQLite file through kill -9 at random moments: after each round a
// new engine keeps every change a writer answered exactly once (queued, or kept refused), each
// note shows its last answered save, and the view is a fresh replay of the file.
TEST(EngineInTheHost, KeepsEveryAnsweredChangeThroughKill9) {
  TempFolder folder;
  const std::string file = (folder.path / "engine.db").string();
  std::mt19937 random(std::random_device{}());
  std::string told;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> lines;
    {
      Writer writer({"engine", file, std::to_string(round + 1)});
      lines = writer.read_until(std::chrono::steady_clock::now() + std::chrono::seconds(120), true);
      const bool answered = std::find(lines.begin(), lines.end(), "w answered") != lines.end();
      ASSERT_TRUE(answered) << "the writer answered nothing";
      const auto wait =
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random));
      auto more = writer.read_until(std::chrono::steady_clock::now() + wait, false);
      lines.insert(lines.end(), more.begin(), more.end());
      more = writer.kill_and_drain();
      lines.insert(lines.end(), more.begin(), more.end());
    }
    for (const auto& line : lines) {
      if (line.rfind('[', 0) != 0) continue;
      told += (told.empty() ? "" : ",") + tg::helper::testing::json_text(line);
    }
    run_engine_checks(file, "[" + told + "]");
  }
}

// The disk's port fails a write as SQLite's full and as a quota error: DeviceFullError, nothing
// shown that is not on disk, and the next write lands.
TEST(EngineInTheHost, AFullDeviceRefusesTheWriteAndTheNextLands) {
  TempFolder folder;
  run_engine_checks((folder.path / "full.db").string(), "null");
}

// Two processes write one file at once: every write lands once and each hears the other.
TEST(DiskInTheHost, TwoProcessesWriteOneFile) {
  TempFolder folder;
  const std::string file = (folder.path / "pair.db").string();
  constexpr int kCount = 150;
  Writer a({"pair", file, "a", std::to_string(kCount)});
  Writer b({"pair", file, "b", std::to_string(kCount)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (Writer* writer : {&a, &b}) {
    const auto lines = writer->read_until(deadline, false);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"done", "holds " + std::to_string(2 * kCount), "rising"}));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(query(db, "SELECT count(*) FROM \"s:inbox\""),
            (std::vector<std::vector<std::string>>{{std::to_string(2 * kCount)}}));
  // One generation a write: none landed twice, none was lost.
  EXPECT_EQ(query(db, "SELECT json_extract(v, '$.gen') FROM _disk WHERE k = 'fence'"),
            (std::vector<std::vector<std::string>>{{std::to_string(2 * kCount)}}));
  sqlite3_close(db);
}

// Whether some thread of `pid` sleeps in nanosleep, as SQLite's busy handler waits.
bool sleeping(pid_t pid) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    long call = -1;
    std::ifstream(task.path() / "syscall") >> call;
    if (call == SYS_nanosleep || call == SYS_clock_nanosleep) return true;
  }
  return false;
}

// A disk opened while another connection holds the write lock of a file still in rollback mode:
// the switch to write-ahead logging is refused as busy at once, and the open waits that writer
// out instead of failing. Two writers opening one new file at once meet this at random.
TEST(DiskInTheHost, OpensAFileWhileAnotherConnectionWritesIt) {
  TempFolder folder;
  const std::string file = (folder.path / "busy.db").string();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 120'000);
  ASSERT_EQ(
      sqlite3_exec(other, "BEGIN IMMEDIATE; CREATE TABLE other(x); INSERT INTO other VALUES(1)",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  Writer writer({"open", file});
  // The writer tried to switch the file and now waits in the busy handler, or it gave up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool waiting = false;
  while (!waiting && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(writer.pid, nullptr, WNOHANG) == writer.pid) {
      writer.pid = -1;
      break;
    }
    waiting = sleeping(writer.pid);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(waiting) << "the writer did not wait for the file";
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(other);
  EXPECT_EQ(writer.read_until(std::chrono::steady_clock::now() + std::chrono::seconds(120), false),
            (std::vector<std::string>{"wrote"}));
  EXPECT_EQ(query(other, "SELECT count(*) FROM other"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(query(other, "SELECT k FROM \"s:inbox\""),
            (std::vector<std::vector<std::string>>{{"opened"}}));
  // Read after the writer's switch, so this connection knows the file's mode.
  EXPECT_EQ(query(other, "PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
  sqlite3_close(other);
}

}  // namespace
