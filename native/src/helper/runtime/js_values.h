#pragma once

// The one crossing between native texts and JavaScript values: strings both ways, errors of
// the right class, and the rendering of an uncaught exception.
//
// Thread rule: the runtime's one thread, inside a HandleScope of its isolate.

#include <v8.h>

#include <string>
#include <string_view>

namespace tg::helper {

// V8 answers Nothing only with an exception pending, which the caller's TryCatch reports.
inline void settled(v8::Maybe<bool>) noexcept {}

enum class JsErrorClass { error, typeError, rangeError };

// The text as a V8 string; a text too long for V8 gives the empty string.
[[nodiscard]] v8::Local<v8::String> js_text(v8::Isolate* isolate, std::string_view text);

// The value as UTF-8 (lone surrogates become U+FFFD); "" when it cannot be converted.
[[nodiscard]] std::string utf8_of(v8::Isolate* isolate, v8::Local<v8::Value> value);

// A new error object of `cls` carrying `message`.
[[nodiscard]] v8::Local<v8::Value> js_error(v8::Isolate* isolate, JsErrorClass cls,
                                            std::string_view message);

// Throws a new error of `cls` into the running script.
void throw_js(v8::Isolate* isolate, JsErrorClass cls, std::string_view message);

// How an uncaught exception reads: its stack when it has one (class, message and frames),
// else its class and message, else its text.
[[nodiscard]] std::string render_exception(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                           v8::Local<v8::Value> exception);

// As render_exception, with the place a compile error points at when its stack has none.
[[nodiscard]] std::string render_caught(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                        const v8::TryCatch& caught);

}  // namespace tg::helper
