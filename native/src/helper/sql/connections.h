#pragma once

// The SQL handle table: numbered SQLite connections of one runtime, each with its cache of
// prepared statements, and the failures of SQLite as values.
//
// Thread rule: the runtime's one thread (connections are opened without SQLite's mutex).

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace tg::helper::sql {

// A refusal of a SQL operation: SQLite's extended result code when SQLite refused, and the
// text scripts see as the Error's message.
struct SqlFailure {
  std::optional<int> errcode;
  std::string message;
};

template <typename T>
using SqlResult = Result<T, SqlFailure>;

[[nodiscard]] SqlFailure refusal(std::string message);

// The refusal of a path holding NUL: SQLite and the system would read it cut at the NUL.
inline constexpr const char* kNulInPath = "a path holding a NUL character names no file";

// SQLite's failure on `db` as it stands: its message and extended code; an I/O failure adds
// the system's own words (so that "Disk quota exceeded" reaches the disk's device-full test),
// taken from the innermost `SystemErrorWatch` of this thread when it kept one.
[[nodiscard]] SqlFailure sqlite_failure(sqlite3* db);

// A prepared statement borrowed from the cache; reset and its bindings cleared on every path
// out, so that no read stays open after a refused row.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  [[nodiscard]] sqlite3_stmt* get() const noexcept { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

class Connection {
 public:
  static constexpr std::size_t kCachedStatements = 512;

  // Opens (creating) the file read-write without SQLite's per-connection mutex, extended
  // result codes on, over the VFS that keeps failed writes' system errors. A path is a file
  // name, never a URI. A path holding NUL, a file this user cannot both read and write, and a
  // folder where it cannot create the write-ahead log are refused with the system's cause.
  [[nodiscard]] static SqlResult<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] sqlite3* db() const noexcept { return db_; }
  // The statement for `sql`, prepared once and kept (the least recently used one leaves
  // when 512 are kept).
  [[nodiscard]] SqlResult<sqlite3_stmt*> prepare(std::string_view sql);
  // Runs a batch: each statement prepared and stepped once; the first failure stops it.
  [[nodiscard]] SqlResult<void> exec(std::string_view sql);
  // Finalises every kept statement, then closes; the connection is gone either way.
  [[nodiscard]] SqlResult<void> close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void drop_statements() noexcept;

  sqlite3* db_;
  std::list<std::pair<std::string, sqlite3_stmt*>> lru_;  // most recent first
  std::unordered_map<std::string_view, decltype(lru_)::iterator> by_sql_;
};

// Where a file is: its absolute, lexically normal path (compared byte for byte) and, once it
// exists, its device and inode.
struct FileKey {
  std::string path;
  std::optional<std::pair<dev_t, ino_t>> identity;
};
[[nodiscard]] FileKey file_key(const std::string& path);

// The op state's record: handle to connection.
class Connections {
 public:
  Connections() = default;
  Connections(Connections&&) = default;
  Connections& operator=(Connections&&) = default;
  ~Connections();

  // Opens the file and answers its new handle.
  [[nodiscard]] SqlResult<std::uint32_t> open(const std::string& path);
  // The open connection of `handle`, or null.
  [[nodiscard]] Connection* find(std::uint32_t handle) const noexcept;
  // Takes the handle out and closes its connection; an unknown handle does nothing.
  [[nodiscard]] SqlResult<void> close(std::uint32_t handle);
  // Whether a connection of this runtime has the file open, by identity or by path key.
  [[nodiscard]] bool holds(const FileKey& key) const noexcept;

  // Test knob: where the counter stands.
  void set_next_for_testing(std::uint32_t next) noexcept { next_ = next; }

 private:
  struct Entry {
    std::unique_ptr<Connection> connection;
    FileKey key;
  };
  std::uint32_t next_ = 0;
  std::map<std::uint32_t, Entry> entries_;
};

}  // namespace tg::helper::sql
