#include "helper/sql/connections.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/sys_error.h"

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

}  // namespace

SqlFailure refusal(std::string message) {
  return SqlFailure{std::nullopt, "helper sql: " + std::move(message)};
}

SqlFailure sqlite_failure(sqlite3* db) {
  SqlFailure failure{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
  const int system = sqlite3_system_errno(db);
  if (system != 0 && is_io_failure(*failure.errcode)) {
    failure.message += " (" + sys_error_text(system) + ", os error " + std::to_string(system) + ")";
  }
  return failure;
}

// --- Connection

SqlResult<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int code = sqlite3_open_v2(file_name_for_sqlite(path).c_str(), &db, flags, nullptr);
  // A failed open still hands back a handle (or none when memory ran out): it is freed here.
  std::unique_ptr<Connection> connection(new Connection(db));
  if (code != SQLITE_OK) {
    if (db == nullptr) return SqlFailure{code, sqlite3_errstr(code)};
    return sqlite_failure(db);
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
