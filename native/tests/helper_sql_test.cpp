// The SQL operations through the real runtime: every value row both ways, every refusal text,
// the handle table, the file helpers, and what is left behind after failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "helper/sql/connections.h"
#include "helper_test_ops.h"

// Runs short JavaScript modules against the SQL operations inside the embedded runtime and
// compares the lines they record, in order, with the expected ones. The table of cases covers
// values, parameters, rows and handles, with a new database for each row. The separate tests cover
// files, removal, locks, permissions and limits, mostly in folders they build themselves, and one
// drives the connection table directly from C++. What a script left open is checked after its run
// has returned, by counting this process's descriptors under /proc, which ties the tests to Linux.
// They also touch process-wide state, namely the working directory and a spawned sqlite3 shell, so
// steps that restore or wait must keep their place.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tg::helper::testing::run_module;
using Lines = std::vector<std::string>;

// Owns one uniquely named directory for the length of a test. Keep a single object per directory,
// declared before whatever uses it, because the destructor deletes the whole tree.
class Folder {
 public:
  // Under the desktop-user run's scratch folder when there is one (the user owns it), else /tmp.
  Folder() {
    const char* scratch = std::getenv("TG_MIRROR_SCRATCH");
    std::string pattern =
        std::string(scratch != nullptr ? scratch : "/tmp") + "/tg-sql-test-XXXXXX";
    // mkdtemp replaces the six X's in place and returns a pointer into the same buffer, so the
    // pattern must be a writable string that lives until path_ has copied the result.
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ignored;
    // A test may leave a folder without write permission, and an ordinary user could not delete
    // what is inside it. The owner's bits are therefore added back before the removal.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
      // The iterator enters a directory only when it advances, after this body has run, so a
      // closed subfolder is opened up before the walk tries to read it.
      if (entry.is_directory())
        fs::permissions(entry, fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
  }
  // Gives a string rather than a path, ready for json_text and for joining into messages. The name
  // may hold further parts, as in "missing/x.db", and nothing is created.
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
  // The prologue declares `sql`, `refusal` and `h` at module level, so a case that declares one of
  // them again does not compile. `refusal` answers 'no refusal' when nothing was thrown, so a call
  // that wrongly succeeds shows up as a differing line. `h` stays open unless the case closes it.
  return "const sql = { open: ops.op_helper_sql_open, run: ops.op_helper_sql_run, all: "
         "ops.op_helper_sql_all, exec: ops.op_helper_sql_exec, close: ops.op_helper_sql_close };\n"
         "const refusal = (f) => { try { f(); return 'no refusal'; } catch (e) { return e.message "
         "+ "
         "(e.errcode === undefined ? '' : ' [' + e.errcode + ']'); } };\n"
         "const h = sql.open(" +
         tg::helper::testing::json_text(db) + ");\n" + code;
}

// One row of the table: the name becomes part of the test's name, the code runs after the prologue
// of with_db, and the lines are what it must record, in that order.
struct Case {
  std::string name;
  std::string code;
  Lines lines;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Rows may reuse table names because each runs on its own database. In the exec row, 2 is
// inserted, the repeated 1 fails and 3 is never reached, so "1,2" remains: earlier statements of a
// failed text are kept. In the handles row, 2.9, 2n and 4294967298 (2^32 + 2) all reach handle 2,
// and the open after its closing gives 3, so a closed number is not given again.
std::vector<Case> value_cases() {
  // The column has no declared type, so SQLite converts nothing on the way in and typeof(v)
  // reports the type that the binding chose. `show` tests for -0 with Object.is, since String(-0)
  // is "0", and prints texts through JSON.stringify so that an embedded NUL is visible.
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
  // Checked before the lines so that the script's error is printed. The lines recorded up to a
  // failure are returned as well, and the comparison below then shows how far the script came.
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.lines, c.lines);
}

// GoogleTest allows only ASCII letters, digits and underscores in these names and requires them to
// be unique. Two case names that differ only in punctuation would therefore collide.
INSTANTIATE_TEST_SUITE_P(Table, Values, ::testing::ValuesIn(value_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : info.param.name) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char may hold for bytes above 127.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// Descriptors this process holds on `path` (or its companions).
int descriptors_of(const std::string& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A descriptor that cannot be read as a link is skipped instead of ending the count with an
    // exception.
    const auto target = fs::read_symlink(entry.path(), error);
    // The prefix match is what brings in the companions: "/t.db" also matches "/t.db-wal" and
    // "/t.db-shm". It would equally match a neighbour such as "/t.db2", so tests should not use
    // such names side by side.
    if (!error && target.string().starts_with(path)) ++count;
  }
  return count;
}

// Each of the three rounds fails in a different stage: preparing a statement, binding a parameter
// and converting a result column. The script then ends with two connections to the same file still
// open.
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
  // Counted only after run_module has returned, since the connections the script left are closed
  // along with its runtime.
  EXPECT_EQ(descriptors_of(db), 0);
  EXPECT_EQ(descriptors_of(folder / "missing"), 0);
}

TEST(Files, ExistsSizeAndListing) {
  Folder folder;
  // The temporary stream is closed at the end of the statement, so the five bytes are in the file
  // before the script asks for its size.
  std::ofstream(folder / "b.db") << "12345";
  std::ofstream(folder / "a.txt") << "";
  fs::create_directory(folder.path() / "sub.db");
  fs::create_symlink(folder / "b.db", folder / "link.db");
  // The byte 0xff can never occur in UTF-8, so this name has no faithful JavaScript string; the
  // expected listing leaves it out.
  std::ofstream(folder / "bad\xff.db") << "";
  // Listing a missing folder creates it: `list` is evaluated before `exists` in the same
  // expression, hence "0 true". Size answers 0 for a missing file, and exists follows the symbolic
  // link.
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
  // The listing is sorted by name although b.db was made first, and it leaves out the subfolder
  // and the symbolic link.
  EXPECT_EQ(got.lines, (Lines{"a.txt,b.db", "0 true", "5,0,false,true", "true"}));
}

// A "file:" name is a file of that name, never a URI that could change what the open does.
TEST(Files, APathIsAFileNameNeverAUri) {
  Folder folder;
  const fs::path before = fs::current_path();
  // The name has to begin with "file:", so it can only be relative, and the test must stand in the
  // folder. Read as a URI, mode=memory would leave no file; the listing shows one with the full
  // literal name.
  fs::current_path(folder.path());
  auto got = run_module(
      "const h = ops.op_helper_sql_open('file:x.db?mode=memory');\n"
      "ops.op_helper_sql_exec(h, 'CREATE TABLE t(v)'); ops.op_helper_sql_close(h);\n"
      "record(ops.op_helper_sql_list('.').join());");
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before the folder is deleted.
  fs::current_path(before);
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.lines, (Lines{"file:x.db?mode=memory"}));
}

TEST(Remove, RefusesAFileOpenHereUnderAnySpellingThenRemovesItWithItsCompanions) {
  Folder folder;
  const std::string db = folder / "r.db";
  // The link is made while its target does not exist yet; opening the database in the script
  // creates the file it points to.
  fs::create_symlink(db, folder / "alias.db");
  // No folder "sub" exists, so the system itself could not resolve the second spelling, yet it
  // must be recognised as the open file. The slice drops "helper sql: ", 12 characters, and the
  // folder's path. Removing the file a second time is not an error.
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
  // The companions are listed while the connection is open in WAL mode, and the empty line after
  // closing and removal shows that none stayed behind. The alias never appears, because listings
  // leave out symbolic links.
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
  // The test writes to input[1] and reads from output[0]; the shell gets the other two ends as its
  // standard input and output.
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  // The shell must not inherit the test's ends. If it kept input[1], its own input would never
  // reach end of file and the waitpid below would hang.
  posix_spawn_file_actions_addclose(&actions, input[1]);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  // The argument array needs writable char pointers, so the strings are named variables that
  // outlive the spawn call.
  std::string arg0 = "sqlite3", arg1 = db;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ), 0);
  // After this the test also closes its copies of the shell's ends. With output[1] still open
  // here, the read below would block for good if the shell died without answering.
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  // The semicolon and newline complete the statement, so the shell runs it without waiting for the
  // end of its input.
  const std::string read = "SELECT count(*) FROM t;\n";
  ASSERT_EQ(::write(input[1], read.data(), read.size()), static_cast<ssize_t>(read.size()));
  char answer[8] = {};
  // Blocks until the shell has answered, which proves that it has opened and read the database
  // before the removal is tried. One byte is held back so that the answer stays NUL-terminated.
  ASSERT_GT(::read(output[0], answer, sizeof answer - 1), 0);
  EXPECT_EQ(std::string(answer), "1\n");
  auto got = run_module("try { ops.op_helper_sql_remove(" + tg::helper::testing::json_text(db) +
                        "); record('removed'); } catch (e) { record(e.message); }");
  EXPECT_EQ(got.lines,
            Lines{"helper sql: " + db + " is open in another process; it is not removed"});
  ::close(input[1]);
  ::close(output[0]);
  int status = 0;
  // Closing its input makes the shell exit, and waiting for that guarantees its lock is gone
  // before the second removal, which must now succeed.
  waitpid(pid, &status, 0);
  auto after = run_module("ops.op_helper_sql_remove(" + tg::helper::testing::json_text(db) +
                          "); record(ops.op_helper_sql_exists(" +
                          tg::helper::testing::json_text(db) + "));");
  EXPECT_EQ(after.lines, (Lines{"false"}));
}

// Every SQL operation taking a path refuses one holding NUL: each would reach the file named by
// the part before it. SQL text holding NUL is refused too, since SQLite ends the text there.
TEST(Files, APathOrSqlHoldingNulIsRefused) {
  Folder folder;
  const std::string f = tg::helper::testing::json_text(folder.path().string());
  // The NUL is written as a JavaScript escape, so it comes into being inside the script. The table
  // count of 0 shows that the statement before the NUL did not run either, and the final listing
  // that the refused remove did not touch t.db.
  auto got = run_module(with_db(
      folder / "t.db",
      "const f = " + f +
          ";\n"
          "for (const op of ['open', 'exists', 'size', 'remove', 'list']) record(op + ': ' + "
          "refusal(() => ops['op_helper_sql_' + op](f + '/t.db\\u0000x')));\n"
          "record(refusal(() => sql.exec(h, 'CREATE TABLE a(x);\\u0000CREATE TABLE b(x)')));\n"
          "record(refusal(() => sql.all(h, 'SELECT 1 AS x\\u0000')));\n"
          "record(sql.all(h, \"SELECT count(*) AS n FROM sqlite_master\")[0].n);\n"
          "sql.close(h); record(ops.op_helper_sql_list(f).join());"));
  EXPECT_TRUE(got.ok) << got.error;
  const std::string nul = "helper sql: a path holding a NUL character names no file";
  EXPECT_EQ(got.lines, (Lines{"open: " + nul, "exists: " + nul, "size: " + nul, "remove: " + nul,
                              "list: " + nul, "helper sql: the SQL text holds a NUL character",
                              "helper sql: the SQL text holds a NUL character", "0", "t.db"}));
}

tg::helper::RuntimeOptions small_runtime() {
  tg::helper::RuntimeOptions options;
  // 32 << 20 is 33554432 bytes, less than the 48000000-byte blob requested in the test below.
  options.heap_max_bytes = std::size_t{32} << 20;  // buffers too: the allocator's cap
  return options;
}

// The texts of the operations no other case reaches: a failed size and removal, a TEXT value
// longer than V8's longest string, and a blob past what the runtime's buffers may take.
TEST(Files, SizeRemovalAndValuesPastTheRuntimeAreRefusedWithTheirTexts) {
  Folder folder;
  // A path below a regular file fails with "Not a directory", which is an error, unlike a merely
  // missing file, whose size is 0.
  std::ofstream(folder / "plain") << "x";
  // A folder in the place of the write-ahead log cannot be unlinked as a file, so the removal
  // fails on the companion, and the message names the companion rather than held.db.
  fs::create_directory(folder.path() / "held.db-wal");
  const std::string f = tg::helper::testing::json_text(folder.path().string());
  // The text is 536870900 bytes, 12 more than V8's limit of 2^29 - 24 = 536870888 characters on
  // 64-bit builds. The closing SELECT shows that runtime and connection both survive the refusals.
  auto got = run_module(
      with_db(folder / "t.db",
              "const f = " + f +
                  ";\n"
                  "record(refusal(() => ops.op_helper_sql_size(f + '/plain/x')).slice(f.length + "
                  "12));\n"
                  "record(refusal(() => ops.op_helper_sql_remove(f + '/held.db')).slice(f.length + "
                  "12));\n"
                  "record(refusal(() => sql.all(h, 'SELECT CAST(zeroblob(536870900) AS TEXT) AS "
                  "v')));\n"
                  "record(refusal(() => sql.all(h, 'SELECT zeroblob(48000000) AS v')));\n"
                  "record(sql.all(h, 'SELECT 1 AS x')[0].x);"),
      small_runtime());
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(
      got.lines,
      (Lines{"/plain/x: Not a directory", "/held.db-wal was not removed: Is a directory",
             "helper sql: a string too long for V8", "helper sql: a blob could not be made", "1"}));
}

// The handle counter's last value: the open that would pass it is refused and its connection
// closed, and earlier handles stay usable.
TEST(Handles, TheLastHandleIsGivenThenOpensAreRefusedWithoutLeavingTheFileOpen) {
  Folder folder;
  const std::string db = folder / "last.db";
  tg::helper::sql::Connections table;
  // The value set is the one before the next handle: UINT32_MAX - 1 makes the next open give
  // UINT32_MAX, and the open after that has no number left.
  table.set_next_for_testing(UINT32_MAX - 1);
  auto last = table.open(db);
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(*last, UINT32_MAX);
  auto refused = table.open(db);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "helper sql: out of handles");
  // This refusal is the helper's own and not SQLite's, so it carries no code.
  EXPECT_FALSE(refused.error().errcode.has_value());
  EXPECT_EQ(descriptors_of(db), 1);  // the last handle's own
  // Stops the test here if the handle is gone, since the next line dereferences the result.
  ASSERT_NE(table.find(UINT32_MAX), nullptr);
  EXPECT_TRUE(table.find(UINT32_MAX)->exec("CREATE TABLE t(x)"));
  EXPECT_TRUE(table.close(UINT32_MAX));
  EXPECT_EQ(descriptors_of(db), 0);
}

// As a desktop user (CI runs as root, whom no mode stops; the desktop-user run repeats these as
// an ordinary account): a file the user may only read and a folder where it cannot create the
// write-ahead log are refused with the system's cause, and nothing is made or left open.
TEST(DesktopUser, AFileOrFolderTheUserCannotWriteIsRefusedWithTheCause) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes whatever the modes say: run as a desktop user";
  Folder folder;
  fs::create_directory(folder.path() / "shut");
  // Replaces the mode with 0500: the user can enter and list the folder but create nothing in it.
  // Folder's destructor gives the write bit back for the clean-up.
  fs::permissions(folder.path() / "shut", fs::perms::owner_read | fs::perms::owner_exec);
  auto made =
      run_module(with_db(folder / "ro.db", "sql.exec(h, 'CREATE TABLE t(x)'); sql.close(h);"));
  ASSERT_TRUE(made.ok) << made.error;
  ASSERT_EQ(::chmod((folder / "ro.db").c_str(), 0444), 0);
  const std::string f = tg::helper::testing::json_text(folder.path().string());
  // Defines its own `refusal` because with_db would first open a database. This one prints the
  // code every time, so an error without one would show as [undefined].
  auto got = run_module(
      "const f = " + f +
      ";\n"
      "const refusal = (f) => { try { f(); return 'no refusal'; } catch (e) { return e.message + "
      "' [' + e.errcode + ']'; } };\n"
      "record(refusal(() => ops.op_helper_sql_open(f + '/shut/new.db')));\n"
      "record(refusal(() => ops.op_helper_sql_open(f + '/ro.db')));\n"
      "record(ops.op_helper_sql_list(f).join());");
  EXPECT_TRUE(got.ok) << got.error;
  // Both opens must give the same cause. For ro.db this means that a file the user can only read
  // is refused, not opened as a read-only connection.
  const std::string denied = "unable to open database file (Permission denied, os error 13) [14]";
  // Only ro.db is listed, so the refused open left no companions beside it; "shut" is missing
  // because listings leave out folders.
  EXPECT_EQ(got.lines, (Lines{denied, denied, "ro.db"}));
  EXPECT_FALSE(fs::exists(folder.path() / "shut/new.db"));
  EXPECT_EQ(descriptors_of(folder / "ro.db"), 0);
}

}  // namespace
