#pragma once

// The runtime of one helper run: isolate, context, core object, op state, resources,
// timers, pending operations and the event loop. Private to helper/runtime; scripts and
// operations see it only through the core object and OpScope.
//
// Event loop, one turn:
//
//   pump V8's foreground tasks ─► microtasks ─► judge (rejections, main module, heap)
//        ▲                                                  │
//        │                                         due timers, each followed by
//        │                                         microtasks and the judgement
//        │                                                  │
//        │         alive? refed timers, or V8 work that ends by itself ─┐
//        │                 (background compiles, queued tasks,          │ no, and no
//        │                  a script's delayed tasks)                   │ pending op ─► end
//        │                                                              │
//   each I/O handler that ran,  ◄── wait for I/O, the next timer or ◄───┘
//   followed by microtasks          V8's next task; pending operations
//                                   with no I/O behind them and nothing
//                                   alive: end
//
// Settling a promise never runs microtasks itself: the loop runs them after the task that
// settled it, so a script that settles something from inside a call (tryClose) carries on
// to its next statement first.
//
// Thread rule: everything runs on the thread that called run_helper_script.

#include <v8.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "helper/runtime/ops.h"
#include "helper/runtime/runtime.h"

namespace tg::helper {

// The platform operations and their state step (the network record when the run has one).
[[nodiscard]] Extension platform_extension(std::optional<net::Net> net);

// The error text of a C++ exception that left an operation's body (a fault of ours, caught at
// the entry so that it never crosses V8's frames); `op` is the operation's name when known.
[[nodiscard]] std::string operation_fault(std::string_view op, const std::exception& fault);

// Milliseconds on the monotonic clock since the first call in the process.
[[nodiscard]] double monotonic_ms();

class Runtime {
 public:
  using Clock = std::chrono::steady_clock;

  Runtime(const RuntimeOptions& options, std::vector<Extension> extensions,
          std::unique_ptr<boost::asio::io_context> io);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The private key under which a timer object keeps its number.
  static v8::Local<v8::Private> timer_key(v8::Isolate* isolate);

  static Runtime& of(v8::Isolate* isolate) { return *static_cast<Runtime*>(isolate->GetData(0)); }

  // Runs a classic script; answers the rendered error when it throws or does not compile.
  [[nodiscard]] Result<void> run_classic(std::string_view name, std::string_view code);
  // Loads the main module under `specifier`, evaluates it and runs the event loop until no
  // work is left; answers the runtime core's error text on failure.
  [[nodiscard]] Result<void> run_main_module(std::string_view specifier, std::string_view code);
  [[nodiscard]] bool heap_stopped() const noexcept { return heap_stopped_.load(); }

  v8::Isolate* isolate() const noexcept { return isolate_; }
  v8::Local<v8::Context> context() const { return context_.Get(isolate_); }
  OpState& state() noexcept { return state_; }
  ResourceTable& resources() noexcept { return resources_; }
  boost::asio::io_context& io() noexcept { return *io_; }

  // --- timers (core object)
  std::uint64_t add_timer(v8::Local<v8::Function> callback, double delay_ms,
                          v8::Local<v8::Value> args, bool repeat, bool refed);
  void cancel_timer(std::uint64_t id);

  // --- asynchronous operations
  Completion begin_async(v8::Local<v8::Promise::Resolver> resolver);
  void settle(std::uint64_t id, bool fulfil, const Completion::Build& build);
  void forget(std::uint64_t id) noexcept {
    // A completion held in an op-state record is dropped after the table of pending ones.
    if (!dropping_) pending_.erase(id);
  }

  // --- judgement after each task
  // Runs the microtasks and judges what they left; false once the run must end.
  bool checkpoint();
  // Records the first failure of the run; later ones are not its cause.
  void fail(std::string text) {
    if (!failure_) failure_ = std::move(text);
  }
  // An exception escaped a callback the loop made.
  void fail_uncaught(const v8::TryCatch& caught);
  bool ended() const noexcept { return failure_.has_value() || heap_stopped_.load(); }

 private:
  struct Timer {
    v8::Global<v8::Function> callback;
    v8::Global<v8::Value> args;
    double delay_ms = 0;
    bool repeat = false;
    bool refed = true;
    Clock::time_point due;
  };

  static std::size_t near_heap_limit(void* data, std::size_t current, std::size_t initial);
  static void on_promise_reject(v8::PromiseRejectMessage message);
  static void on_message(v8::Local<v8::Message> message, v8::Local<v8::Value> error);

  void install_core();
  void bind_ops(v8::Local<v8::Object> ops);
  void event_loop();
  void run_due_timers();
  // Waits for one I/O handler, the deadline or V8's news; false when nothing can ever come.
  bool wait_for_work(bool keep_alive);
  void judge_rejections();
  void judge_main_module();

  RuntimeOptions options_;
  std::vector<Extension> extensions_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::atomic<bool> wake_posted_{false};  // one wake at a time from V8's threads
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator_;
  v8::Isolate* isolate_ = nullptr;
  v8::Global<v8::Context> context_;
  v8::Global<v8::Private> timer_key_;
  OpState state_;
  ResourceTable resources_;

  std::map<std::uint64_t, Timer> timers_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> timer_queue_;  // due, then creation
  std::uint64_t next_timer_ = 1;
  std::size_t refed_timers_ = 0;

  std::unordered_map<std::uint64_t, v8::Global<v8::Promise::Resolver>> pending_;
  std::uint64_t next_op_ = 1;

  std::vector<std::pair<v8::Global<v8::Promise>, v8::Global<v8::Value>>> unhandled_;
  v8::Global<v8::Promise> main_evaluation_;
  std::optional<std::string> failure_;
  std::atomic<bool> heap_stopped_{false};
  bool dropping_ = false;
};

}  // namespace tg::helper
