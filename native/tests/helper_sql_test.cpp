// The SQL operations through the real runtime: every value row both ways, every refusal text,
// the handle table, the file helpers, and what is left behind after failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "helper_test_ops.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tg::helper::testing::run_module;
using Lines = std::vector<std::string>;

class Folder {
 public:
  Folder() {
    char pattern[] = "/tmp/tg-sql-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~Folder() { fs::remove_all(path_); }
  [[nodiscard]] std::string operator/(const std::string& name) const {
    return (path_ / name).string();
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A script that opens `db` as `h` with helpers: `sql.run`, `sql.all`, and `refusal` (what a
// call threw, as "message" or "message [errcode]").
std::string with_db(const std::string& db, const std::string& code) {
  return "const sql = { open: ops.op_helper_sql_open, run: ops.op_helper_sql_run, all: "
         "ops.op_helper_sql_all, exec: ops.op_helper_sql_exec, close: ops.op_helper_sql_close };\n"
         "const refusal = (f) => { try { f(); return 'no refusal'; } catch (e) { return e.message "
         "+ "
         "(e.errcode === undefined ? '' : ' [' + e.errcode + ']'); } };\n"
         "const h = sql.open(" +
         tg::helper::testing::json_text(db) + ");\n" + code;
}

struct Case {
  std::string name;
  std::string code;
  Lines lines;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<Case> value_cases() {
  const std::string stored =
      "sql.exec(h, 'CREATE TABLE t(k INTEGER PRIMARY KEY, v)');\n"
      "const put = (v) => { sql.run(h, 'INSERT INTO t(v) VALUES(?)', [v]); const [row] = "
      "sql.all(h, 'SELECT typeof(v) AS type, v FROM t WHERE k = last_insert_rowid()'); return "
      "row; };\n"
      "const show = (v) => { const row = put(v); const got = row.v; return row.type + ' ' + "
      "(Object.is(got, -0) ? '-0' : got instanceof Uint8Array ? '[' + got.join() + ']' : "
      "typeof got === 'string' ? JSON.stringify(got) : String(got)); };\n";
  return {
      {"numbers bind as INTEGER only when whole, not -0 and within 2^53 - 1",
       stored +
           "for (const v of [9007199254740991, -9007199254740991, 9007199254740992, -0, 0, 1.5, "
           "Infinity, -Infinity, NaN, null, undefined]) record(show(v));",
       {"integer 9007199254740991", "integer -9007199254740991", "real 9007199254740992", "real -0",
        "integer 0", "real 1.5", "real Infinity", "real -Infinity", "null null", "null null",
        "null null"}},
      {"texts go by length, empty stays TEXT, surrogate pairs bind",
       stored +
           "record(show('a\\u0000b')); record(show('')); record(show('é😀'));\n"
           "record(sql.all(h, 'SELECT length(CAST(v AS BLOB)) AS n FROM t WHERE k = 1')[0].n);",
       {"text \"a\\u0000b\"", "text \"\"", "text \"é😀\"", "3"}},
      {"blobs bind the bytes a view covers; an empty one stays a BLOB",
       stored + "record(show(new Uint8Array([9, 1, 2, 3, 9]).subarray(1, 4))); record(show(new "
                "Uint8Array(0)));\n"
                "const [row] = sql.all(h, 'SELECT v FROM t WHERE k = 1'); row.v[0] = 7; "
                "record(sql.all(h, 'SELECT v FROM t WHERE k = 1')[0].v.join());",
       {"blob [1,2,3]", "blob []", "1,2,3"}},
      {"columns past a JavaScript number and invalid TEXT are refused",
       "record(refusal(() => sql.all(h, 'SELECT 9007199254740992 AS v')));\n"
       "record(refusal(() => sql.all(h, 'SELECT 9223372036854775807 AS v')));\n"
       "record(refusal(() => sql.all(h, 'SELECT -9223372036854775808 AS v')));\n"
       "record(refusal(() => sql.all(h, \"SELECT CAST(x'ff41' AS TEXT) AS v\")));\n"
       "record(sql.all(h, 'SELECT -9007199254740991 AS v')[0].v);",
       {"helper sql: the integer 9007199254740992 is past what a JavaScript number holds exactly",
        "helper sql: the integer 9223372036854775807 is past what a JavaScript number holds "
        "exactly",
        "helper sql: the integer -9223372036854775808 is past what a JavaScript number holds "
        "exactly",
        "helper sql: a TEXT value that is not UTF-8", "-9007199254740991"}},
      {"parameters are refused with the first refusal's text",
       "sql.exec(h, 'CREATE TABLE t(a, b, c)');\n"
       "const ins = 'INSERT INTO t VALUES(?, ?, ?)';\n"
       "for (const v of [true, 1n, new Uint16Array(1), {}, new ArrayBuffer(1), Symbol('s')]) "
       "record(refusal(() => sql.run(h, ins, [1, v, 3])));\n"
       "record(refusal(() => sql.run(h, ins, [1, '\\ud800', 3])));\n"
       "record(refusal(() => sql.run(h, ins, 'abc')));\n"
       "const trap = [1, 2, 3]; Object.defineProperty(trap, 1, { get() { throw new "
       "Error('no'); } });\n"
       "record(refusal(() => sql.run(h, ins, trap)));\n"
       "record(refusal(() => sql.run(h, ins, [1, 2])));\n"
       "record(sql.run(h, ins, [1, , 3]) + ' ' + sql.all(h, 'SELECT typeof(b) AS b FROM t')[0].b);",
       {"helper sql: a parameter is not null, a number, a string or a Uint8Array",
        "helper sql: a parameter is not null, a number, a string or a Uint8Array",
        "helper sql: a parameter is not null, a number, a string or a Uint8Array",
        "helper sql: a parameter is not null, a number, a string or a Uint8Array",
        "helper sql: a parameter is not null, a number, a string or a Uint8Array",
        "helper sql: a parameter is not null, a number, a string or a Uint8Array",
        "helper sql: a string with a lone surrogate, which SQLite's TEXT cannot hold",
        "helper sql: parameters are not an array", "helper sql: a parameter could not be read",
        "helper sql: the statement takes 3 parameters, 2 given", "1 null"}},
      {"SQLite's refusals carry its extended code; the connection stays usable",
       "sql.exec(h, 'CREATE TABLE u(k PRIMARY KEY)'); sql.run(h, 'INSERT INTO u VALUES(?)', [1]);\n"
       "record(refusal(() => sql.run(h, 'INSERT INTO u VALUES(?)', [1])));\n"
       "record(refusal(() => sql.all(h, 'SELEC 1')));\n"
       "record(refusal(() => sql.exec(h, 'INSERT INTO u VALUES(2); INSERT INTO u VALUES(1); "
       "INSERT INTO u VALUES(3)')));\n"
       "record(sql.all(h, 'SELECT k FROM u ORDER BY k').map((r) => r.k).join());",
       {"UNIQUE constraint failed: u.k [1555]", "near \"SELEC\": syntax error [1]",
        "UNIQUE constraint failed: u.k [1555]", "1,2"}},
      {"row objects: own fields in column order, the later of two names, __proto__ as data",
       "const [row] = sql.all(h, 'SELECT 1 AS k, 2 AS z, 3 AS k, 4 AS \"__proto__\"');\n"
       "record(JSON.stringify(Object.keys(row)) + ' ' + row.k + ' ' + "
       "(Object.getPrototypeOf(row) === Object.prototype) + ' ' + "
       "Object.getOwnPropertyDescriptor(row, '__proto__').value);\n"
       "record(sql.all(h, 'SELECT 1 AS a WHERE 0').length);",
       {"[\"k\",\"z\",\"__proto__\"] 3 true 4", "0"}},
      {"a refused row leaves no read open, and transactions are seen",
       "sql.exec(h, 'CREATE TABLE t(v); INSERT INTO t VALUES(1), (9223372036854775807)');\n"
       "record(refusal(() => sql.all(h, 'SELECT v FROM t ORDER BY rowid')));\n"
       "sql.exec(h, 'BEGIN'); record(ops.op_helper_sql_in_transaction(h));\n"
       "sql.exec(h, 'COMMIT'); record(ops.op_helper_sql_in_transaction(h));\n"
       "sql.exec(h, 'PRAGMA journal_mode=WAL'); record(sql.all(h, 'PRAGMA "
       "journal_mode')[0].journal_mode);",
       {"helper sql: the integer 9223372036854775807 is past what a JavaScript number holds "
        "exactly",
        "true", "false", "wal"}},
      {"handles: numbers by their low 32 bits, closed handles refused, closing twice is nothing",
       "record(h); const h2 = sql.open(':memory:'); record(h2);\n"
       "record(sql.all(2.9, 'SELECT 1 AS x')[0].x + ' ' + sql.all(2n, 'SELECT 2 AS x')[0].x + "
       "' ' + sql.all(4294967298, 'SELECT 3 AS x')[0].x);\n"
       "record(refusal(() => sql.all('2', 'SELECT 1')));\n"
       "sql.close(h2); sql.close(h2); sql.close(77);\n"
       "record(refusal(() => sql.run(h2, 'SELECT 1')));\n"
       "record(refusal(() => ops.op_helper_sql_in_transaction(h2)));\n"
       "record(sql.open(':memory:'));",
       {"1", "2", "1 2 3", "expected i32", "helper sql: the connection is closed",
        "helper sql: the connection is closed", "3"}},
  };
}

class Values : public ::testing::TestWithParam<Case> {};

TEST_P(Values, ThroughTheRuntime) {
  Folder folder;
  const Case& c = GetParam();
  auto got = run_module(with_db(folder / "t.db", c.code));
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Table, Values, ::testing::ValuesIn(value_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : info.param.name) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// Descriptors this process holds on `path` (or its companions).
int descriptors_of(const std::string& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(path)) ++count;
  }
  return count;
}

TEST(Files, FailedCallsLeaveNoDescriptorAndTheTableClosesWhatScriptsLeft) {
  Folder folder;
  const std::string db = folder / "t.db";
  auto got = run_module(with_db(
      db,
      "sql.exec(h, 'CREATE TABLE t(v)');\n"
      "for (let i = 0; i < 3; ++i) { refusal(() => sql.all(h, 'SELECT * FROM nowhere')); "
      "refusal(() => sql.run(h, 'INSERT INTO t VALUES(?)', [{}])); refusal(() => sql.all(h, "
      "'SELECT 9223372036854775807')); }\n"
      "record(refusal(() => sql.open(" +
          tg::helper::testing::json_text(folder / "missing/x.db") +
          ")));\n"
          "record(ops.op_helper_sql_in_transaction(h)); sql.open(" +
          tg::helper::testing::json_text(db) + "); record('left open');"));
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.lines,
            (Lines{"unable to open database file (No such file or directory, os error 2) [14]",
                   "false", "left open"}));
  EXPECT_EQ(descriptors_of(db), 0);
  EXPECT_EQ(descriptors_of(folder / "missing"), 0);
}

TEST(Files, ExistsSizeAndListing) {
  Folder folder;
  std::ofstream(folder / "b.db") << "12345";
  std::ofstream(folder / "a.txt") << "";
  fs::create_directory(folder.path() / "sub.db");
  fs::create_symlink(folder / "b.db", folder / "link.db");
  std::ofstream(folder / "bad\xff.db") << "";
  auto got = run_module(
      "const f = " + tg::helper::testing::json_text(folder.path().string()) +
      ";\n"
      "record(ops.op_helper_sql_list(f).join());\n"
      "record(ops.op_helper_sql_list(f + '/new/deeper').length + ' ' + "
      "ops.op_helper_sql_exists(f + '/new/deeper'));\n"
      "record([ops.op_helper_sql_size(f + '/b.db'), ops.op_helper_sql_size(f + '/none'), "
      "ops.op_helper_sql_exists(f + '/none'), ops.op_helper_sql_exists(f + '/link.db')].join());\n"
      "try { ops.op_helper_sql_list(f + '/b.db/x'); } catch (e) { "
      "record(e.message.startsWith('helper "
      "sql: ' + f + '/b.db/x: ')); }");
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.lines, (Lines{"a.txt,b.db", "0 true", "5,0,false,true", "true"}));
}

// A "file:" name is a file of that name, never a URI that could change what the open does.
TEST(Files, APathIsAFileNameNeverAUri) {
  Folder folder;
  const fs::path before = fs::current_path();
  fs::current_path(folder.path());
  auto got = run_module(
      "const h = ops.op_helper_sql_open('file:x.db?mode=memory');\n"
      "ops.op_helper_sql_exec(h, 'CREATE TABLE t(v)'); ops.op_helper_sql_close(h);\n"
      "record(ops.op_helper_sql_list('.').join());");
  fs::current_path(before);
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.lines, (Lines{"file:x.db?mode=memory"}));
}

TEST(Remove, RefusesAFileOpenHereUnderAnySpellingThenRemovesItWithItsCompanions) {
  Folder folder;
  const std::string db = folder / "r.db";
  fs::create_symlink(db, folder / "alias.db");
  auto got = run_module(with_db(
      db,
      "sql.exec(h, 'PRAGMA journal_mode=WAL; CREATE TABLE t(v); INSERT INTO t VALUES(1)');\n"
      "const f = " +
          tg::helper::testing::json_text(folder.path().string()) +
          ";\n"
          "for (const p of [f + '/r.db', f + '/./sub/../r.db', f + '/alias.db']) { try { "
          "ops.op_helper_sql_remove(p); record('removed'); } catch (e) { "
          "record(e.message.slice(f.length + 12)); } }\n"
          "record(ops.op_helper_sql_list(f).join()); sql.close(h);\n"
          "ops.op_helper_sql_remove(f + '/r.db'); record(ops.op_helper_sql_list(f).join());\n"
          "ops.op_helper_sql_remove(f + '/r.db'); record('again');"));
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.lines, (Lines{"/r.db is still open here; it is not removed",
                              "/./sub/../r.db is still open here; it is not removed",
                              "/alias.db is still open here; it is not removed",
                              "r.db,r.db-shm,r.db-wal", "", "again"}));
}

TEST(Remove, RefusesAFileASqliteShellHoldsAfterReading) {
  Folder folder;
  const std::string db = folder / "held.db";
  auto made = run_module(with_db(db,
                                 "sql.exec(h, 'PRAGMA journal_mode=WAL; CREATE TABLE t(v); "
                                 "INSERT INTO t VALUES(1)'); sql.close(h);"));
  ASSERT_TRUE(made.ok) << made.error;
  // The shell reads, answers, then waits on its input: its connection keeps the shared lock.
  int input[2], output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  std::string arg0 = "sqlite3", arg1 = db;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  const std::string read = "SELECT count(*) FROM t;\n";
  ASSERT_EQ(::write(input[1], read.data(), read.size()), static_cast<ssize_t>(read.size()));
  char answer[8] = {};
  ASSERT_GT(::read(output[0], answer, sizeof answer - 1), 0);
  EXPECT_EQ(std::string(answer), "1\n");
  auto got = run_module("try { ops.op_helper_sql_remove(" + tg::helper::testing::json_text(db) +
                        "); record('removed'); } catch (e) { record(e.message); }");
  EXPECT_EQ(got.lines,
            Lines{"helper sql: " + db + " is open in another process; it is not removed"});
  ::close(input[1]);
  ::close(output[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  auto after = run_module("ops.op_helper_sql_remove(" + tg::helper::testing::json_text(db) +
                          "); record(ops.op_helper_sql_exists(" +
                          tg::helper::testing::json_text(db) + "));");
  EXPECT_EQ(after.lines, (Lines{"false"}));
}

}  // namespace
