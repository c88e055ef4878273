#pragma once

// Values between scripts and SQLite: parameters read and bound, columns read back.
//
// Thread rule: the runtime's one thread, inside an operation's call.

#include <sqlite3.h>
#include <v8.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "helper/sql/connections.h"

namespace tg::helper::sql {

// One parameter as it will be bound. Text and blob bytes point into the script's values (or
// into `owned`), which live for the operation's call.
struct Blob {
  const void* data;
  std::size_t size;
};
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// The parameter array (null and undefined: none), element 0 first; the first refusal wins.
[[nodiscard]] SqlResult<std::vector<Param>> read_params(v8::Isolate* isolate,
                                                        v8::Local<v8::Context> context,
                                                        v8::Local<v8::Value> params);

// Binds value i to parameter i + 1 after checking the count.
[[nodiscard]] SqlResult<void> bind_params(sqlite3* db, sqlite3_stmt* statement,
                                          const std::vector<Param>& params);

// Column `index` of the current row as a script value.
[[nodiscard]] SqlResult<v8::Local<v8::Value>> read_column(v8::Isolate* isolate,
                                                          sqlite3_stmt* statement, int index);

}  // namespace tg::helper::sql
