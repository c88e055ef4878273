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
//   wait for one I/O or timer  ◄── work left? (refed timers, pending ops) ── no ─► end
//
// Thread rule: everything runs on the thread that called run_helper_script.

#include <v8.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helper/runtime/ops.h"
#include "helper/runtime/runtime.h"
#include "base/utf8.h"

namespace tg::helper {

// The platform operations and their state step (the network record when the run has one).
[[nodiscard]] Extension platform_extension(std::optional<net::Net> net);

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
  void forget(std::uint64_t id) {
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

  // Operation bodies run with script frames below them; microtasks wait until those return.
  struct InOperation {
    explicit InOperation(Runtime& runtime) : runtime_(runtime) { ++runtime_.op_depth_; }
    ~InOperation() { --runtime_.op_depth_; }
    InOperation(const InOperation&) = delete;
    InOperation& operator=(const InOperation&) = delete;
    Runtime& runtime_;
  };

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
  void arm_wake();
  void judge_rejections();
  void judge_main_module();

  RuntimeOptions options_;
  std::vector<Extension> extensions_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::steady_timer> wake_;
  std::optional<Clock::time_point> armed_for_;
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
  int op_depth_ = 0;
  bool dropping_ = false;
};

}  // namespace tg::helper
