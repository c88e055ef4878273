/*
 * Carries values both ways between JavaScript and SQLite, refusing what the other side could not
 * hold unchanged rather than altering it. A parameter array goes through read_params into a
 * vector, which bind_params then attaches to a prepared statement; after each step that gives a
 * row, read_column turns one column of it into a V8 value. Text and blobs are bound by pointer, so
 * the vector and the buffers behind its blobs must stay alive and unmoved while the statement uses
 * them. Failures come back as results for the caller to throw.
 */
#include "helper/sql/values.h"

#include <cmath>
#include <cstring>

#include "base/utf8.h"
#include "helper/runtime/js_values.h"
#include "helper/runtime/v8_glue.h"

namespace tg::helper::sql {
namespace {

// 2^53 is left out because 2^53 + 1 rounds to the same double, so a number there no longer names
// one integer.
constexpr double kLargestExact = 9007199254740991.0;  // 2^53 - 1
constexpr std::int64_t kLargestExactInt = 9007199254740991;

// Where an empty text or blob points: a null pointer would bind NULL.
constexpr char kEmpty[1] = {0};

Param read_number(double value) {
  // Whole, not -0 and within 2^53 - 1: INTEGER; everything else (NaN too) REAL. SQLite keeps a
  // bound NaN as NULL.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= kLargestExact &&
      !(value == 0 && std::signbit(value))) {
    // The range test above also keeps this cast defined. 5.0 becomes INTEGER 5, while 2.5 and
    // 9007199254740992.0 stay REAL; so does -0, since an int64 has no negative zero.
    return Param(static_cast<std::int64_t>(value));
  }
  return Param(value);
}

SqlResult<Param> read_string(v8::Isolate* isolate, v8::Local<v8::String> text) {
  std::string bytes;
  const int length = text->Utf8Length(isolate);
  if (length < 0) return refusal("a string could not be read");
  bytes.resize(static_cast<std::size_t>(length));
  // Without REPLACE_INVALID_UTF8 a lone surrogate comes out as its own three bytes, which the
  // UTF-8 check then refuses; a one-byte string cannot hold one.
  if (length > 0) {
    // The buffer has exactly the measured bytes, with no room for the terminator V8 would
    // otherwise add.
    text->WriteUtf8(isolate, bytes.data(), length, nullptr, v8::String::NO_NULL_TERMINATION);
  }
  if (!text->IsOneByte() && !is_valid_utf8(bytes)) {
    return refusal("a string with a lone surrogate, which SQLite's TEXT cannot hold");
  }
  return Param(std::move(bytes));
}

}  // namespace

// Reads the elements in order and stops at the first one refused, so the caller gets either the
// whole list or none. A missing argument (null or undefined) counts as an empty list.
SqlResult<std::vector<Param>> read_params(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                          v8::Local<v8::Value> params) {
  std::vector<Param> out;
  if (params->IsNullOrUndefined()) return out;
  if (!params->IsArray()) return refusal("parameters are not an array");
  auto array = params.As<v8::Array>();
  const std::uint32_t count = array->Length();
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // One per element, since reading an element can run a script's getter. What that throws is
    // dropped in favour of the refusal below; only a termination is passed on, so that the script
    // still stops.
    v8::TryCatch caught(isolate);
    v8::Local<v8::Value> value;
    if (!array->Get(context, i).ToLocal(&value)) {
      if (caught.HasTerminated()) caught.ReThrow();
      return refusal("a parameter could not be read");
    }
    if (value->IsNullOrUndefined()) {
      // A hole in the array reads as undefined and so lands here too.
      out.emplace_back(nullptr);
    } else if (value->IsNumber()) {
      out.push_back(read_number(value.As<v8::Number>()->Value()));
    } else if (value->IsString()) {
      auto text = read_string(isolate, value.As<v8::String>());
      if (!text) return std::move(text).error();
      out.push_back(std::move(text).value());
    } else if (value->IsUint8Array()) {
      auto view = value.As<v8::Uint8Array>();
      auto buffer = view->Buffer();
      if (buffer.IsEmpty()) return refusal("a Uint8Array could not be read");
      const std::size_t size = view->ByteLength();
      // A view may start inside its buffer: six bytes from offset 4 are read at Data() + 4 with
      // size 6, not from the buffer's start.
      const void* data = size == 0 ? static_cast<const void*>(kEmpty)
                                   : static_cast<const char*>(buffer->Data()) + view->ByteOffset();
      out.emplace_back(Blob{data, size});
    } else {
      // Booleans, BigInts, other typed arrays and wrapper objects such as new Number(5) end here;
      // nothing is converted silently.
      return refusal("a parameter is not null, a number, a string or a Uint8Array");
    }
  }
  return out;
}

SqlResult<void> bind_params(sqlite3* db, sqlite3_stmt* statement,
                            const std::vector<Param>& params) {
  // This is the largest parameter index, not the number of marks: a lone ?3 asks for three values.
  // Without the check, SQLite would run with the unfilled ones as NULL.
  const int wanted = sqlite3_bind_parameter_count(statement);
  if (static_cast<std::size_t>(wanted) != params.size()) {
    return refusal("the statement takes " + std::to_string(wanted) + " parameters, " +
                   std::to_string(params.size()) + " given");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] goes to the first.
    const int at = static_cast<int>(i) + 1;
    int code = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(params[i])) {
      code = sqlite3_bind_null(statement, at);
    } else if (auto* whole = std::get_if<std::int64_t>(&params[i])) {
      code = sqlite3_bind_int64(statement, at, *whole);
    } else if (auto* real = std::get_if<double>(&params[i])) {
      code = sqlite3_bind_double(statement, at, *real);
    } else if (auto* text = std::get_if<std::string>(&params[i])) {
      // The text goes by its length, so a NUL inside survives; an empty one stays TEXT.
      code = sqlite3_bind_text64(statement, at, text->empty() ? kEmpty : text->data(), text->size(),
                                 SQLITE_STATIC, SQLITE_UTF8);
    } else {
      const Blob& blob = std::get<Blob>(params[i]);
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying the bytes.
      code = sqlite3_bind_blob64(statement, at, blob.data, blob.size, SQLITE_STATIC);
    }
    if (code != SQLITE_OK) return sqlite_failure(db);
  }
  return {};
}

SqlResult<v8::Local<v8::Value>> read_column(v8::Isolate* isolate, sqlite3_stmt* statement,
                                            int index) {
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_NULL:
      return v8::Local<v8::Value>(v8::Null(isolate));
    case SQLITE_INTEGER: {
      const std::int64_t value = sqlite3_column_int64(statement, index);
      // As a double, 9007199254740993 would silently become 9007199254740992. The bounds match
      // those used for binding, so an INTEGER bound from a number passes here.
      if (value > kLargestExactInt || value < -kLargestExactInt) {
        return refusal("the integer " + std::to_string(value) +
                       " is past what a JavaScript number holds exactly");
      }
      return v8::Local<v8::Value>(v8::Number::New(isolate, static_cast<double>(value)));
    }
    case SQLITE_FLOAT:
      return v8::Local<v8::Value>(
          v8::Number::New(isolate, sqlite3_column_double(statement, index)));
    case SQLITE_TEXT: {
      const auto* data = sqlite3_column_text(statement, index);
      // Asked after the text, so that the size is that of the UTF-8 form just fetched.
      const int size = sqlite3_column_bytes(statement, index);
      if (size == 0 || data == nullptr) return v8::Local<v8::Value>(v8::String::Empty(isolate));
      // Counted in bytes, which are never fewer than the UTF-16 units V8 will need.
      if (size > v8::String::kMaxLength) return refusal("a string too long for V8");
      bool ascii = true;
      for (int i = 0; i < size && ascii; ++i) ascii = data[i] < 0x80;
      v8::Local<v8::String> text;
      if (ascii) {
        // Pure ASCII is Latin-1 already: no decode.
        if (!v8::String::NewFromOneByte(isolate, data, v8::NewStringType::kNormal, size)
                 .ToLocal(&text)) {
          return refusal("a string too long for V8");
        }
        return v8::Local<v8::Value>(text);
      }
      // V8 would put replacement characters in place of bad bytes, and the script would see text
      // that differs from what is stored.
      if (!is_valid_utf8({reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)})) {
        return refusal("a TEXT value that is not UTF-8");
      }
      if (!v8::String::NewFromUtf8(isolate, reinterpret_cast<const char*>(data),
                                   v8::NewStringType::kNormal, size)
               .ToLocal(&text)) {
        return refusal("a string too long for V8");
      }
      return v8::Local<v8::Value>(text);
    }
    default: {  // BLOB
      const void* data = sqlite3_column_blob(statement, index);
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, index));
      v8::TryCatch caught(isolate);
      v8::Local<v8::ArrayBuffer> buffer;
      if (!new_buffer(isolate, size, false).ToLocal(&buffer)) {
        if (caught.HasTerminated()) caught.ReThrow();
        return refusal("a blob could not be made");
      }
      // Copied because SQLite's pointer lasts only until the next step. For an empty blob that
      // pointer is null, which memcpy must not be given.
      if (size > 0) std::memcpy(buffer->Data(), data, size);
      return v8::Local<v8::Value>(v8::Uint8Array::New(buffer, 0, size));
    }
  }
}

}  // namespace tg::helper::sql
