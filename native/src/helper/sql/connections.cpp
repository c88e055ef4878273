#include "helper/sql/connections.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/sys_error.h"
#include "helper/sql/errno_vfs.h"

namespace tg::helper::sql {
namespace {

// Debian's SQLite reads a name beginning "file:" as a URI, which could change what the open
// does ("?mode=memory", "?vfs="): such a relative name is opened through "./".
std::string file_name_for_sqlite(const std::string& path) {
  if (path.starts_with("file:")) return "./" + path;
  return path;
}

bool is_io_failure(int code) {
  switch (code & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return true;
    default:
      return false;
  }
}

// SQLite's own names that open no file of that name.
bool names_no_file(const std::string& path) {
  return path.empty() || path == ":memory:";
}

// Why a disk file cannot be opened read-write here: the system's error, or 0. The file, when
// it exists, must be readable and writable; its folder must let this user create files, since
// the write-ahead log and its index are made beside it. Without this, SQLite says "No such file
// or directory" for a folder the user cannot write (its read-only retry overwrites the cause),
// and opens a file it may only read as read-only without a word.
int open_obstacle(const std::string& path) {
  namespace fs = std::filesystem;
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    return errno;
  }
  const fs::path folder = fs::path(path).parent_path();
  const std::string where = folder.empty() ? "." : folder.string();
  if (::faccessat(AT_FDCWD, where.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

SqlFailure cannot_open(int error) {
  return SqlFailure{SQLITE_CANTOPEN, std::string(sqlite3_errstr(SQLITE_CANTOPEN)) + " (" +
                                         sys_error_text(error) + ", os error " +
                                         std::to_string(error) + ")"};
}

}  // namespace

SqlFailure refusal(std::string message) {
  return SqlFailure{std::nullopt, "helper sql: " + std::move(message)};
}

SqlFailure sqlite_failure(sqlite3* db) {
  SqlFailure failure{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
  // The failed operation's own error when a watch kept it: SQLite's may be read too late.
  const int watched = SystemErrorWatch::current();
  const int system = watched != 0 ? watched : sqlite3_system_errno(db);
  if (system != 0 && is_io_failure(*failure.errcode)) {
    failure.message += " (" + sys_error_text(system) + ", os error " + std::to_string(system) + ")";
  }
  return failure;
}

// --- Connection

SqlResult<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return refusal(kNulInPath);
  const bool file = !names_no_file(path);
  if (file) {
    if (const int obstacle = open_obstacle(path); obstacle != 0) return cannot_open(obstacle);
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  SystemErrorWatch watch;
  const int code =
      sqlite3_open_v2(file_name_for_sqlite(path).c_str(), &db, flags, errno_vfs_name());
  // A failed open still hands back a handle (or none when memory ran out): it is freed here.
  std::unique_ptr<Connection> connection(new Connection(db));
  if (code != SQLITE_OK) {
    if (db == nullptr) return SqlFailure{code, sqlite3_errstr(code)};
    return sqlite_failure(db);
  }
  // Whatever the checks above missed (the file changed meanwhile): a disk that cannot write
  // is refused, never kept read-only.
  if (file && sqlite3_db_readonly(db, "main") == 1) {
    const int obstacle = open_obstacle(path);
    return cannot_open(obstacle != 0 ? obstacle : EACCES);
  }
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

Connection::~Connection() {
  drop_statements();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::drop_statements() noexcept {
  by_sql_.clear();
  for (auto& [sql, statement] : lru_) sqlite3_finalize(statement);
  lru_.clear();
}

SqlResult<sqlite3_stmt*> Connection::prepare(std::string_view sql) {
  if (auto it = by_sql_.find(sql); it != by_sql_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  if (sql.size() > static_cast<std::size_t>(INT32_MAX)) return refusal("the SQL text is too long");
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return sqlite_failure(db_);
  }
  if (statement == nullptr) return refusal("the SQL text holds no statement");
  if (lru_.size() >= kCachedStatements) {
    auto& oldest = lru_.back();
    by_sql_.erase(oldest.first);
    sqlite3_finalize(oldest.second);
    lru_.pop_back();
  }
  lru_.emplace_front(std::string(sql), statement);
  by_sql_.emplace(lru_.front().first, lru_.begin());
  return statement;
}

SqlResult<void> Connection::exec(std::string_view sql) {
  SystemErrorWatch watch;
  const char* at = sql.data();
  const char* end = sql.data() + sql.size();
  while (at < end) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int length = static_cast<int>(std::min<std::size_t>(end - at, INT32_MAX));
    if (sqlite3_prepare_v2(db_, at, length, &statement, &tail) != SQLITE_OK) {
      sqlite3_finalize(statement);
      return sqlite_failure(db_);
    }
    if (tail == nullptr || tail <= at) tail = end;
    at = tail;
    if (statement == nullptr) continue;  // only blanks or a comment
    const int stepped = sqlite3_step(statement);
    if (stepped != SQLITE_DONE && stepped != SQLITE_ROW) {
      SqlFailure failure = sqlite_failure(db_);
      sqlite3_finalize(statement);
      return failure;
    }
    sqlite3_finalize(statement);
  }
  return {};
}

SqlResult<void> Connection::close() {
  SystemErrorWatch watch;  // the last checkpoint writes
  drop_statements();
  sqlite3* db = std::exchange(db_, nullptr);
  if (sqlite3_close(db) == SQLITE_OK) return {};
  SqlFailure failure = sqlite_failure(db);
  sqlite3_close_v2(db);  // whatever still holds it, the handle is gone
  return failure;
}

// --- keys and the table

FileKey file_key(const std::string& path) {
  namespace fs = std::filesystem;
  FileKey key;
  std::error_code error;
  fs::path absolute = fs::absolute(fs::path(path), error);
  key.path = (error ? fs::path(path) : absolute).lexically_normal().string();
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) key.identity = std::pair(info.st_dev, info.st_ino);
  return key;
}

Connections::~Connections() {
  entries_.clear();  // each connection closes with its entry
}

SqlResult<std::uint32_t> Connections::open(const std::string& path) {
  auto connection = Connection::open(path);
  if (!connection) return std::move(connection).error();
  if (next_ == UINT32_MAX) return refusal("out of handles");  // the connection closes
  const std::uint32_t handle = ++next_;
  entries_.emplace(handle, Entry{std::move(connection).value(), file_key(path)});
  return handle;
}

Connection* Connections::find(std::uint32_t handle) const noexcept {
  auto it = entries_.find(handle);
  return it == entries_.end() ? nullptr : it->second.connection.get();
}

SqlResult<void> Connections::close(std::uint32_t handle) {
  auto it = entries_.find(handle);
  if (it == entries_.end()) return {};
  std::unique_ptr<Connection> connection = std::move(it->second.connection);
  entries_.erase(it);
  return connection->close();
}

bool Connections::holds(const FileKey& key) const noexcept {
  for (const auto& [handle, entry] : entries_) {
    if (entry.key.path == key.path) return true;
    if (entry.key.identity && key.identity && *entry.key.identity == *key.identity) return true;
  }
  return false;
}

}  // namespace tg::helper::sql
