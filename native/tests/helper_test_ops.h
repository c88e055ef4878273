#pragma once

// A caller extension for the runtime's tests: scripts record lines, sleep through an
// asynchronous operation that a cancel handle can stop, and hand bytes both ways.

#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/runtime/runtime.h"
#include "helper/runtime/v8_glue.h"

namespace tg::helper::testing {

struct Recorded {
  std::shared_ptr<std::vector<std::string>> lines;
  // Completions an operation keeps in the op state, dropped with the runtime.
  std::shared_ptr<std::vector<Completion>> held = std::make_shared<std::vector<Completion>>();
};

inline void record_op(OpScope& call) {
  call.state().borrow<Recorded>().lines->push_back(utf8_of(call.isolate(), call.arg(0)));
}

inline void reverse_op(OpScope& call) {
  if (!call.arg(0)->IsUint8Array()) return call.fail(JsErrorClass::typeError, "expected bytes");
  auto view = call.arg(0).As<v8::Uint8Array>();
  const auto* in = static_cast<const unsigned char*>(view->Buffer()->Data()) + view->ByteOffset();
  const std::size_t size = view->ByteLength();
  v8::Local<v8::ArrayBuffer> buffer;
  if (!new_buffer(call.isolate(), size, false).ToLocal(&buffer)) return;
  auto* out = static_cast<unsigned char*>(buffer->Data());
  for (std::size_t i = 0; i < size; ++i) out[i] = in[size - 1 - i];
  call.answer(v8::Uint8Array::New(buffer, 0, size));
}

inline void sleep_op(OpScope& call, Completion done) {
  const double ms = call.arg(0)->NumberValue(call.context()).FromMaybe(0);
  if (ms < 0) {  // settles inside the call, as an operation may when it needs no I/O
    return done.resolve([](v8::Isolate* isolate, v8::Local<v8::Context>) -> v8::Local<v8::Value> {
      return js_text(isolate, "at once");
    });
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(
      call.io(), std::chrono::milliseconds(static_cast<long>(ms)));
  if (call.arg(1)->IsUint32()) {
    if (auto* handle = call.resources().cancel_handle(call.arg(1).As<v8::Uint32>()->Value())) {
      handle->watch([weak = std::weak_ptr(timer)] {
        if (auto held = weak.lock()) held->cancel();
      });
    }
  }
  timer->async_wait(
      [timer, ms, done = std::move(done)](const boost::system::error_code& error) mutable {
        if (error) return done.reject(JsErrorClass::error, "op_test_sleep: cancelled");
        done.resolve([ms](v8::Isolate* isolate, v8::Local<v8::Context>) -> v8::Local<v8::Value> {
          return js_text(isolate, "slept " + std::to_string(static_cast<long>(ms)));
        });
      });
}

inline void hold_op(OpScope& call, Completion done) {
  call.state().borrow<Recorded>().held->push_back(std::move(done));
}

// Waits until its cancel handle closes, and then settles at once, inside the closing call.
inline void until_closed_op(OpScope& call, Completion done) {
  auto* handle = call.arg(0)->IsUint32()
                     ? call.resources().cancel_handle(call.arg(0).As<v8::Uint32>()->Value())
                     : nullptr;
  if (handle == nullptr) return call.fail(JsErrorClass::typeError, "expected a cancel handle");
  auto held = std::make_shared<Completion>(std::move(done));
  handle->watch([held] { held->reject(JsErrorClass::error, "closed"); });
}

// Faults of ours: a C++ exception from the body, or from the answer made later.
inline void fault_op(OpScope&) {
  throw std::runtime_error("fault in the body");
}
inline void fault_async_op(OpScope& call, Completion done) {
  if (!call.arg(0)->IsTrue()) throw std::length_error("fault in the body");
  done.resolve([](v8::Isolate*, v8::Local<v8::Context>) -> v8::Local<v8::Value> {
    throw std::runtime_error("fault while answering");
  });
}

// An operation that makes its buffer the way V8 offers, not through new_buffer: V8 ends the
// process when the allocator refuses.
inline void raw_buffer_op(OpScope& call) {
  const double size = call.arg(0)->NumberValue(call.context()).FromMaybe(0);
  call.answer(v8::ArrayBuffer::New(call.isolate(), static_cast<std::size_t>(size)));
}

// Arms a test's write fault (a negative budget disarms it); tests without one leave it null.
inline void (*write_fault_hook)(double budget_bytes, int error) = nullptr;

inline void fail_writes_op(OpScope& call) {
  if (write_fault_hook == nullptr) return call.fail(JsErrorClass::typeError, "no write fault here");
  const double budget = call.arg(0)->NumberValue(call.context()).FromMaybe(-1);
  const double error = call.arg(1)->NumberValue(call.context()).FromMaybe(0);
  write_fault_hook(budget, static_cast<int>(error));
}

inline Extension test_extension(std::shared_ptr<std::vector<std::string>> lines) {
  Extension extension;
  extension.name = "tg_helper_caller";
  extension.ops = {
      {"op_test_record", OpKind::sync, false, &record_op, nullptr},
      {"op_test_reverse", OpKind::sync, false, &reverse_op, nullptr},
      {"op_test_sleep", OpKind::async, false, nullptr, &sleep_op},
      {"op_test_hold", OpKind::async, false, nullptr, &hold_op},
      {"op_test_until_closed", OpKind::async, false, nullptr, &until_closed_op},
      {"op_test_fault", OpKind::sync, false, &fault_op, nullptr},
      {"op_test_fault_async", OpKind::async, false, nullptr, &fault_async_op},
      {"op_test_raw_buffer", OpKind::sync, false, &raw_buffer_op, nullptr},
      {"op_test_fail_writes", OpKind::sync, false, &fail_writes_op, nullptr},
  };
  extension.state = [lines](OpState& state) { state.put(Recorded{lines}); };
  return extension;
}

// `text` as a JavaScript string literal (JSON's escapes).
inline std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", ch);
      out += escaped;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// One line of preamble, so that the case's own code starts on line 2.
inline const std::string kPreamble =
    "const core = globalThis.__tgHelper.core; const ops = core.ops; "
    "const record = (line) => ops.op_test_record(String(line));\n";

struct Outcome {
  bool ok = false;
  std::string error;
  std::vector<std::string> lines;
};

inline Outcome run_module(const std::string& code, const RuntimeOptions& options = {},
                          std::optional<net::Net> net = std::nullopt, std::string fatal_note = {}) {
  auto lines = std::make_shared<std::vector<std::string>>();
  const std::string source = kPreamble + code;
  ScriptRun run{"t.js", source, test_extension(lines), std::move(net), std::move(fatal_note)};
  auto outcome = run_helper_script(std::move(run), options);
  return {outcome.ok(), outcome.ok() ? "" : outcome.error(), *lines};
}

}  // namespace tg::helper::testing
