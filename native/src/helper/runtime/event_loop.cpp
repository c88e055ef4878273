// Timers and the event loop of the helper host (the turn is drawn in runtime_impl.h).
#include <boost/asio/executor_work_guard.hpp>
#include <cmath>
#include <optional>

#include "helper/runtime/runtime_impl.h"
#include "helper/runtime/v8_glue.h"

namespace tg::helper {
namespace {

// Browsers keep delays in a signed 32-bit count of milliseconds; so do we.
constexpr double kLongestDelayMs = 2147483647.0;

Runtime::Clock::duration after(double delay_ms) {
  return std::chrono::duration_cast<Runtime::Clock::duration>(
      std::chrono::duration<double, std::milli>(delay_ms));
}

}  // namespace

std::uint64_t Runtime::add_timer(v8::Local<v8::Function> callback, double delay_ms,
                                 v8::Local<v8::Value> args, bool repeat, bool refed) {
  if (!(delay_ms > 0)) delay_ms = 0;  // NaN and negatives too
  if (delay_ms > kLongestDelayMs) delay_ms = kLongestDelayMs;
  const std::uint64_t id = next_timer_++;
  Timer timer;
  timer.callback.Reset(isolate_, callback);
  if (args->IsArray()) timer.args.Reset(isolate_, args);
  timer.delay_ms = delay_ms;
  timer.repeat = repeat;
  timer.refed = refed;
  timer.due = Clock::now() + after(delay_ms);
  timer_queue_.emplace(timer.due, id);
  if (refed) ++refed_timers_;
  timers_.emplace(id, std::move(timer));
  return id;
}

void Runtime::cancel_timer(std::uint64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  timer_queue_.erase({it->second.due, id});
  if (it->second.refed) --refed_timers_;
  timers_.erase(it);
}

void Runtime::run_due_timers() {
  // Only the timers due when the pass starts run in it, in order of due time and then of
  // creation; one that a callback adds with no delay waits for the next turn.
  const auto now = Clock::now();
  std::vector<std::uint64_t> due;
  for (const auto& [when, id] : timer_queue_) {
    if (when > now) break;
    due.push_back(id);
  }
  for (const std::uint64_t id : due) {
    if (ended()) return;
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // cancelled by an earlier callback of this pass
    v8::HandleScope scope(isolate_);
    auto context = this->context();
    Timer& timer = it->second;
    auto callback = timer.callback.Get(isolate_);
    std::vector<v8::Local<v8::Value>> argv;
    if (!timer.args.IsEmpty()) {
      auto array = timer.args.Get(isolate_).As<v8::Array>();
      for (std::uint32_t i = 0; i < array->Length(); ++i) {
        argv.push_back(array->Get(context, i).FromMaybe(v8::Local<v8::Value>()));
        if (argv.back().IsEmpty()) argv.back() = v8::Undefined(isolate_);
      }
    }
    if (timer.repeat) {
      // Rescheduled before the call, so that the callback may clear it.
      timer_queue_.erase({timer.due, id});
      timer.due = Clock::now() + after(std::max(timer.delay_ms, 1.0));
      timer_queue_.emplace(timer.due, id);
    } else {
      cancel_timer(id);
    }
    v8::TryCatch caught(isolate_);
    if (callback->Call(context, v8::Undefined(isolate_), static_cast<int>(argv.size()), argv.data())
            .IsEmpty()) {
      fail_uncaught(caught);
      if (caught.HasTerminated() && !heap_stopped()) fail("the script was terminated");
      return;
    }
    if (!checkpoint()) return;
  }
}

bool Runtime::wait_for_work(bool keep_alive) {
  // The deadline is the next timer or the next delayed task of V8, whichever is first.
  std::optional<Clock::time_point> deadline;
  if (!timer_queue_.empty()) deadline = timer_queue_.begin()->first;
  if (auto due = v8_work(isolate_).next_due; due && (!deadline || *due < *deadline)) {
    deadline = due;
  }
  io_->restart();
  std::size_t ran = 0;
  {
    // Something alive outside the I/O makes the wait block until its deadline or news;
    // otherwise only real I/O can make it wait at all.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> hold;
    if (keep_alive) hold.emplace(io_->get_executor());
    ran = deadline ? io_->run_one_until(*deadline) : io_->run_one();
  }
  // No handler ran, nothing is alive and the I/O has run dry: pending operations with nothing
  // behind them can never settle, and unreferenced timers keep nothing alive.
  if (ran == 0 && !keep_alive && io_->stopped()) return false;
  if (ran > 0 && !checkpoint()) return false;
  // Whatever else is ready, one handler at a time, each followed by its microtasks.
  while (!ended() && io_->poll_one() > 0) {
    if (!checkpoint()) return false;
  }
  return !ended();
}

void Runtime::event_loop() {
  for (;;) {
    // V8's own foreground tasks (finalisation, compile results, waitAsync) run between ours.
    pump_v8_tasks(isolate_);
    if (!checkpoint()) return;
    run_due_timers();
    if (ended()) return;
    const bool keep_alive = refed_timers_ > 0 || v8_work(isolate_).keeps_alive;
    if (!keep_alive && pending_.empty()) return;
    if (!wait_for_work(keep_alive)) return;
  }
}

}  // namespace tg::helper
