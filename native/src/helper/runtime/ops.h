#pragma once

// Native operations as the helper host's scripts call them (`core.ops.<name>`): their
// declarations, what a body sees of its call, and how an asynchronous body settles its
// promise later from the event loop.
//
// Thread rule: every body runs on the runtime's one thread, inside the isolate's scopes.

#include <v8.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/runtime/js_values.h"
#include "helper/runtime/op_state.h"
#include "helper/runtime/resources.h"

namespace boost::asio {
class io_context;
}

namespace tg::helper {

class Runtime;
class OpScope;
class Completion;

enum class OpKind { sync, async };

using SyncOpBody = void (*)(OpScope& call);
// An asynchronous body answers a promise at once and settles it through `done`, now or
// from a later turn of the event loop.
using AsyncOpBody = void (*)(OpScope& call, Completion done);

struct OpDecl {
  std::string_view name;  // "op_helper_" and a snake_case name
  OpKind kind = OpKind::sync;
  // A cheaper entry V8 could call from optimised code for plain numbers, strings and typed
  // arrays. Recorded for every operation; no entry is bound yet, which changes no result.
  bool fast = false;
  SyncOpBody sync = nullptr;
  AsyncOpBody async = nullptr;
};

// A named group of operations and the records it puts into the op state.
struct Extension {
  std::string_view name;
  std::vector<OpDecl> ops;
  std::function<void(OpState&)> state;  // runs when the runtime is created, before any script
};

class OpScope {
 public:
  OpScope(Runtime& runtime, const v8::FunctionCallbackInfo<v8::Value>& info)
      : runtime_(runtime), info_(info) {}

  [[nodiscard]] v8::Isolate* isolate() const { return info_.GetIsolate(); }
  [[nodiscard]] v8::Local<v8::Context> context() const;
  [[nodiscard]] int length() const { return info_.Length(); }
  [[nodiscard]] v8::Local<v8::Value> arg(int index) const { return info_[index]; }
  [[nodiscard]] OpState& state() const;
  [[nodiscard]] ResourceTable& resources() const;
  [[nodiscard]] boost::asio::io_context& io() const;
  [[nodiscard]] Runtime& runtime() const { return runtime_; }

  // The answer of a synchronous operation (undefined when never set).
  void answer(v8::Local<v8::Value> value) { info_.GetReturnValue().Set(value); }
  // Refuses the call: a synchronous operation throws, an asynchronous one rejects.
  void fail(JsErrorClass cls, std::string_view message) { throw_js(isolate(), cls, message); }

 private:
  Runtime& runtime_;
  const v8::FunctionCallbackInfo<v8::Value>& info_;
};

// The promise of one pending asynchronous operation. Move-only; settles at most once.
// Dropping it unsettled leaves the promise pending and no longer keeps the loop alive.
class Completion {
 public:
  using Build = std::function<v8::Local<v8::Value>(v8::Isolate*, v8::Local<v8::Context>)>;

  Completion(Runtime* runtime, std::uint64_t id) : runtime_(runtime), id_(id) {}
  Completion(Completion&& other) noexcept : runtime_(other.runtime_), id_(other.id_) {
    other.runtime_ = nullptr;
  }
  Completion& operator=(Completion&& other) noexcept;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion();

  // Fulfils with the value `build` makes inside the runtime's scopes, then runs the
  // microtasks that follow.
  void resolve(Build build);
  void reject(JsErrorClass cls, std::string message);
  [[nodiscard]] bool pending() const noexcept { return runtime_ != nullptr; }
  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }

 private:
  Runtime* runtime_;
  std::uint64_t id_;
};

}  // namespace tg::helper
