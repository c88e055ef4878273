// The SQL operations: a handle table of SQLite connections in the op state, statements run
// with bound values, rows read into plain objects, and four file helpers.
#include "helper/sql/sql_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "base/sys_error.h"
#include "base/utf8.h"
#include "helper/sql/connections.h"
#include "helper/sql/errno_vfs.h"
#include "helper/sql/values.h"

namespace tg::helper::sql {
namespace {

void throw_failure(OpScope& call, const SqlFailure& failure) {
  v8::Isolate* isolate = call.isolate();
  auto error = js_error(isolate, JsErrorClass::error, failure.message);
  if (failure.errcode && error->IsObject()) {
    settled(error.As<v8::Object>()->CreateDataProperty(
        call.context(), js_text(isolate, "errcode"), v8::Integer::New(isolate, *failure.errcode)));
  }
  isolate->ThrowException(error);
}

// A handle argument: a number (cut toward zero, NaN as 0) or a BigInt, by its low 32 bits.
std::optional<std::uint32_t> handle_arg(OpScope& call, int index) {
  auto value = call.arg(index);
  if (value->IsNumber()) {
    const double number = value.As<v8::Number>()->Value();
    if (!std::isfinite(number)) return 0;
    const double cut = std::fmod(std::trunc(number), 4294967296.0);
    return static_cast<std::uint32_t>(
        static_cast<std::int64_t>(cut < 0 ? cut + 4294967296.0 : cut));
  }
  if (value->IsBigInt()) return static_cast<std::uint32_t>(value.As<v8::BigInt>()->Uint64Value());
  call.fail(JsErrorClass::typeError, "expected i32");
  return std::nullopt;
}

// A path or SQL argument as JavaScript's string conversion gives it; empty when that threw.
std::optional<std::string> text_arg(OpScope& call, int index) {
  v8::Local<v8::String> text;
  if (!call.arg(index)->ToString(call.context()).ToLocal(&text)) return std::nullopt;
  return utf8_of(call.isolate(), text);
}

// A path argument; one holding NUL is refused (thrown), since every call below would read the
// path cut there and reach another file.
std::optional<std::string> path_arg(OpScope& call, int index) {
  auto path = text_arg(call, index);
  if (path && path->find('\0') != std::string::npos) {
    throw_failure(call, refusal(kNulInPath));
    return std::nullopt;
  }
  return path;
}

// A SQL argument; one holding NUL is refused (thrown): SQLite ends the text at the NUL, so
// whatever follows would be dropped without a word.
std::optional<std::string> sql_arg(OpScope& call, int index) {
  auto sql = text_arg(call, index);
  if (sql && sql->find('\0') != std::string::npos) {
    throw_failure(call, refusal("the SQL text holds a NUL character"));
    return std::nullopt;
  }
  return sql;
}

Connections& table(OpScope& call) {
  return call.state().borrow<Connections>();
}

// The handle's connection, or the refusal thrown.
Connection* connection_of(OpScope& call, std::uint32_t handle) {
  Connection* connection = table(call).find(handle);
  if (connection == nullptr) throw_failure(call, refusal("the connection is closed"));
  return connection;
}

std::string cause_of(int error) {
  return sys_error_text(error);
}

// --- operations

void sql_open(OpScope& call) {
  auto path = path_arg(call, 0);
  if (!path) return;
  auto handle = table(call).open(*path);
  if (!handle) return throw_failure(call, handle.error());
  call.answer(v8::Integer::NewFromUnsigned(call.isolate(), *handle));
}

void sql_exists(OpScope& call) {
  auto path = path_arg(call, 0);
  if (!path) return;
  struct stat info {};
  call.answer(v8::Boolean::New(call.isolate(), ::stat(path->c_str(), &info) == 0));
}

void sql_size(OpScope& call) {
  auto path = path_arg(call, 0);
  if (!path) return;
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) {
    if (errno == ENOENT) return call.answer(v8::Number::New(call.isolate(), 0));
    return throw_failure(call, refusal(*path + ": " + cause_of(errno)));
  }
  call.answer(v8::Number::New(call.isolate(), static_cast<double>(info.st_size)));
}

// Whether another process holds a lock on the file: a connection in write-ahead-log mode
// that has read keeps a shared lock on it. Asked only of a file no connection of this runtime
// holds, since closing any descriptor of a file drops this process's own locks on it.
bool locked_elsewhere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;  // the whole file
  const bool locked = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

void sql_remove(OpScope& call) {
  auto path = path_arg(call, 0);
  if (!path) return;
  // By identity first (device and inode): another spelling of the path or a link to the file
  // is the same file.
  if (table(call).holds(file_key(*path))) {
    return throw_failure(call, refusal(*path + " is still open here; it is not removed"));
  }
  if (locked_elsewhere(*path)) {
    return throw_failure(call, refusal(*path + " is open in another process; it is not removed"));
  }
  for (const std::string& file : {*path + "-wal", *path + "-shm", *path}) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return throw_failure(call, refusal(file + " was not removed: " + cause_of(errno)));
    }
  }
}

void sql_list(OpScope& call) {
  namespace fs = std::filesystem;
  auto folder = path_arg(call, 0);
  if (!folder) return;
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) return throw_failure(call, refusal(*folder + ": " + error.message()));
  std::vector<std::string> names;
  fs::directory_iterator it(*folder, error);
  // Bounded by the folder's own entries; each is looked at once.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const auto status = it->symlink_status(error);
    if (error) break;
    if (fs::is_directory(status) || fs::is_symlink(status)) continue;
    std::string name = it->path().filename().string();
    if (is_valid_utf8(name)) names.push_back(std::move(name));
  }
  if (error) return throw_failure(call, refusal(*folder + ": " + error.message()));
  std::sort(names.begin(), names.end());  // byte order of the UTF-8
  v8::Isolate* isolate = call.isolate();
  auto list = v8::Array::New(isolate, static_cast<int>(names.size()));
  for (std::uint32_t i = 0; i < names.size(); ++i) {
    settled(list->CreateDataProperty(call.context(), i, js_text(isolate, names[i])));
  }
  call.answer(list);
}

void sql_exec(OpScope& call) {
  auto handle = handle_arg(call, 0);
  if (!handle) return;
  auto sql = sql_arg(call, 1);
  if (!sql) return;
  Connection* connection = connection_of(call, *handle);
  if (connection == nullptr) return;
  if (auto done = connection->exec(*sql); !done) throw_failure(call, done.error());
}

// Steps 1 to 4 of run and all: the values, the connection, the statement, the bindings.
struct Prepared {
  Connection* connection;
  sqlite3_stmt* statement;
};
std::optional<Prepared> prepare(OpScope& call, std::vector<Param>& params) {
  auto handle = handle_arg(call, 0);
  if (!handle) return std::nullopt;
  auto sql = sql_arg(call, 1);
  if (!sql) return std::nullopt;
  auto read = read_params(call.isolate(), call.context(), call.arg(2));
  if (!read) {
    if (!read.error().message.empty()) throw_failure(call, read.error());
    return std::nullopt;
  }
  params = std::move(read).value();
  Connection* connection = connection_of(call, *handle);
  if (connection == nullptr) return std::nullopt;
  auto statement = connection->prepare(*sql);
  if (!statement) {
    throw_failure(call, statement.error());
    return std::nullopt;
  }
  return Prepared{connection, *statement};
}

void sql_run(OpScope& call) {
  SystemErrorWatch watch;     // a failed write's own cause, for the failure below
  std::vector<Param> params;  // outlives the statement's use: the bindings point into it
  auto prepared = prepare(call, params);
  if (!prepared) return;
  StatementUse use(prepared->statement);
  sqlite3* db = prepared->connection->db();
  if (auto bound = bind_params(db, use.get(), params); !bound) {
    return throw_failure(call, bound.error());
  }
  for (;;) {
    const int stepped = sqlite3_step(use.get());
    if (stepped == SQLITE_DONE) break;
    if (stepped != SQLITE_ROW) return throw_failure(call, sqlite_failure(db));
  }
  call.answer(v8::Number::New(call.isolate(), static_cast<double>(sqlite3_changes64(db))));
}

void sql_all(OpScope& call) {
  SystemErrorWatch watch;
  std::vector<Param> params;
  auto prepared = prepare(call, params);
  if (!prepared) return;
  StatementUse use(prepared->statement);
  sqlite3* db = prepared->connection->db();
  if (auto bound = bind_params(db, use.get(), params); !bound) {
    return throw_failure(call, bound.error());
  }
  v8::Isolate* isolate = call.isolate();
  auto context = call.context();
  const int columns = sqlite3_column_count(use.get());
  std::vector<v8::Local<v8::String>> names;
  names.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(use.get(), i);
    names.push_back(js_text(isolate, name == nullptr ? "" : name));
  }
  auto rows = v8::Array::New(isolate);
  std::uint32_t count = 0;
  for (;;) {
    const int stepped = sqlite3_step(use.get());
    if (stepped == SQLITE_DONE) break;
    if (stepped != SQLITE_ROW) return throw_failure(call, sqlite_failure(db));
    // A scope per row: the row's handles go when it is in the array, so that a long result
    // does not leave the collector a growing pile of handles to scan at every scavenge.
    v8::HandleScope row_scope(isolate);
    auto row = v8::Object::New(isolate);
    for (int i = 0; i < columns; ++i) {
      auto value = read_column(isolate, use.get(), i);
      if (!value) {
        if (!value.error().message.empty()) throw_failure(call, value.error());
        return;
      }
      // Own data properties: a column named "__proto__" is a field, never the prototype; of
      // two columns with one name the later one stays.
      settled(row->CreateDataProperty(context, names[static_cast<std::size_t>(i)], *value));
    }
    settled(rows->CreateDataProperty(context, count++, row));
  }
  call.answer(rows);
}

void sql_in_transaction(OpScope& call) {
  auto handle = handle_arg(call, 0);
  if (!handle) return;
  Connection* connection = connection_of(call, *handle);
  if (connection == nullptr) return;
  call.answer(v8::Boolean::New(call.isolate(), sqlite3_get_autocommit(connection->db()) == 0));
}

void sql_close(OpScope& call) {
  auto handle = handle_arg(call, 0);
  if (!handle) return;
  if (auto closed = table(call).close(*handle); !closed) throw_failure(call, closed.error());
}

}  // namespace

std::vector<OpDecl> sql_ops() {
  return {
      {"op_helper_sql_open", OpKind::sync, true, &sql_open, nullptr},
      {"op_helper_sql_exists", OpKind::sync, true, &sql_exists, nullptr},
      {"op_helper_sql_remove", OpKind::sync, true, &sql_remove, nullptr},
      {"op_helper_sql_list", OpKind::sync, false, &sql_list, nullptr},
      {"op_helper_sql_size", OpKind::sync, true, &sql_size, nullptr},
      {"op_helper_sql_exec", OpKind::sync, true, &sql_exec, nullptr},
      {"op_helper_sql_run", OpKind::sync, false, &sql_run, nullptr},
      {"op_helper_sql_all", OpKind::sync, false, &sql_all, nullptr},
      {"op_helper_sql_in_transaction", OpKind::sync, true, &sql_in_transaction, nullptr},
      {"op_helper_sql_close", OpKind::sync, true, &sql_close, nullptr},
  };
}

void put_sql_state(OpState& state) {
  state.put(Connections{});
}

}  // namespace tg::helper::sql
