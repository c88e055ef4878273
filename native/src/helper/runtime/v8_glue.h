#pragma once

// The pieces of the V8 embedding that subclass V8's own classes. libnode is built without
// RTTI, so their file is compiled with -fno-rtti; everything else talks to them here.

#include <v8.h>

#include <cstddef>
#include <memory>

namespace tg::helper {

// V8 and its platform, set up once per process (V8 allows one initialisation). The default
// platform's worker threads run V8's background jobs; its foreground tasks are pumped by
// each runtime's event loop.
// Thread rule: any thread; safe to call from several.
[[nodiscard]] v8::Platform& v8_platform();

// An ArrayBuffer allocator that refuses past `cap_bytes` in use, so typed arrays cannot take
// memory the heap ceiling does not see. A refusal reads in JavaScript as a RangeError.
[[nodiscard]] std::unique_ptr<v8::ArrayBuffer::Allocator> capped_allocator(std::size_t cap_bytes);

// The HTML structured clone of `value` by V8's serializer; empty with an exception thrown.
[[nodiscard]] v8::MaybeLocal<v8::Value> structured_clone(v8::Isolate* isolate,
                                                         v8::Local<v8::Context> context,
                                                         v8::Local<v8::Value> value);

}  // namespace tg::helper
