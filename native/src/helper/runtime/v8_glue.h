#pragma once

// The pieces of the V8 embedding that subclass V8's own classes. libnode is built without
// RTTI, so their file is compiled with -fno-rtti; everything else talks to them here.

#include <v8.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tg::helper {

// V8 and its platform, set up once per process (V8 allows one initialisation). The default
// platform's worker threads run V8's background jobs; a thin layer over it tells each
// runtime's event loop what V8 has queued for the runtime's isolate.
// Thread rule: any thread; safe to call from several.
void init_v8();

// Runs the foreground tasks V8 has queued for `isolate` that are due now.
// Thread rule: the isolate's thread.
void pump_v8_tasks(v8::Isolate* isolate);

// What V8 itself still has to do for an isolate, as its event loop weighs it.
struct V8Work {
  // Work that will end by itself and settle something a script waits on: queued tasks, and
  // delayed tasks of the kind a script starts (an Atomics.waitAsync timeout). V8's own housekeeping
  // (memory reducer timers) never keeps a run alive.
  bool keeps_alive = false;
  // When the earliest delayed task falls due, whatever its kind.
  std::optional<std::chrono::steady_clock::time_point> next_due;
};
[[nodiscard]] V8Work v8_work(v8::Isolate* isolate);

// `wake` runs, on whatever thread V8 posts from, whenever a task is posted for `isolate`;
// it must only hand the news to the isolate's thread. Until unwatch_v8 returns, it may run.
void watch_v8(v8::Isolate* isolate, std::function<void()> wake);
void unwatch_v8(v8::Isolate* isolate);

// Disposes of the isolate and of everything the platform keeps queued for it.
void dispose_isolate(v8::Isolate* isolate);

// An ArrayBuffer allocator that refuses past `cap_bytes` in use, so typed arrays cannot take
// memory the heap ceiling does not see. A refusal reads in JavaScript as a RangeError.
[[nodiscard]] std::unique_ptr<v8::ArrayBuffer::Allocator> capped_allocator(std::size_t cap_bytes);

// A new ArrayBuffer of `size` bytes taken from the isolate's capped allocator first, so that a
// refusal is a RangeError thrown into the script (empty answer) rather than V8 ending the
// process. With `zeroed` false the caller writes every byte before a script sees it.
// Every buffer a native function hands to a script is made here.
[[nodiscard]] v8::MaybeLocal<v8::ArrayBuffer> new_buffer(v8::Isolate* isolate, std::size_t size,
                                                         bool zeroed = true);

// An ArrayBuffer over `bytes` without copying them: the buffer takes the vector's memory
// (leaving it empty) and counts it against the same cap as new_buffer. A refusal is a
// RangeError thrown into the script (empty answer), with `bytes` left as they were. Once V8
// lets the buffer go, the vector goes to `give_back` when there is one (on whatever thread V8
// lets it go from), else is freed.
using GiveBack = std::function<void(std::vector<std::uint8_t>)>;
[[nodiscard]] v8::MaybeLocal<v8::ArrayBuffer> adopt_buffer(v8::Isolate* isolate,
                                                           std::vector<std::uint8_t>& bytes,
                                                           GiveBack give_back = nullptr);

// The HTML structured clone of `value` by V8's serializer; empty with an exception thrown.
[[nodiscard]] v8::MaybeLocal<v8::Value> structured_clone(v8::Isolate* isolate,
                                                         v8::Local<v8::Context> context,
                                                         v8::Local<v8::Value> value);

}  // namespace tg::helper
