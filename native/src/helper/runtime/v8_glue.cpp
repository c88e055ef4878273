// Compiled with -fno-rtti (see native/CMakeLists.txt): these classes derive from V8's.
#include "helper/runtime/v8_glue.h"

#include <libplatform/libplatform.h>
#include <v8-version.h>

#include <atomic>
#include <mutex>

#include "helper/runtime/js_values.h"

static_assert(V8_MAJOR_VERSION == 10 && V8_MINOR_VERSION == 2,
              "the helper host is built against V8 10.2 from libnode (see tools/setup.sh)");
#if defined(V8_COMPRESS_POINTERS) || defined(V8_ENABLE_SANDBOX)
#error "libnode's V8 has neither pointer compression nor the sandbox"
#endif

namespace tg::helper {
namespace {

class CappedAllocator final : public v8::ArrayBuffer::Allocator {
 public:
  explicit CappedAllocator(std::size_t cap)
      : inner_(v8::ArrayBuffer::Allocator::NewDefaultAllocator()), cap_(cap) {}
  ~CappedAllocator() override { delete inner_; }

  void* Allocate(std::size_t length) override {
    if (!reserve(length)) return nullptr;
    void* data = inner_->Allocate(length);
    if (data == nullptr) used_ -= length;
    return data;
  }
  void* AllocateUninitialized(std::size_t length) override {
    if (!reserve(length)) return nullptr;
    void* data = inner_->AllocateUninitialized(length);
    if (data == nullptr) used_ -= length;
    return data;
  }
  void Free(void* data, std::size_t length) override {
    inner_->Free(data, length);
    used_ -= length;
  }

 private:
  bool reserve(std::size_t length) {
    std::size_t used = used_.load();
    do {
      if (length > cap_ || used > cap_ - length) return false;
    } while (!used_.compare_exchange_weak(used, used + length));
    return true;
  }

  v8::ArrayBuffer::Allocator* inner_;
  const std::size_t cap_;
  // V8 may free backing stores from its background threads.
  std::atomic<std::size_t> used_{0};
};

class CloneDelegate final : public v8::ValueSerializer::Delegate {
 public:
  explicit CloneDelegate(v8::Isolate* isolate) : isolate_(isolate) {}
  void ThrowDataCloneError(v8::Local<v8::String> message) override {
    auto error = v8::Exception::Error(message);
    if (error->IsObject()) {
      settled(error.As<v8::Object>()->Set(isolate_->GetCurrentContext(), js_text(isolate_, "name"),
                                          js_text(isolate_, "DataCloneError")));
    }
    isolate_->ThrowException(error);
  }

 private:
  v8::Isolate* isolate_;
};

}  // namespace

v8::Platform& v8_platform() {
  static std::once_flag once;
  static std::unique_ptr<v8::Platform> platform;
  std::call_once(once, [] {
    platform = v8::platform::NewDefaultPlatform();
    v8::V8::InitializePlatform(platform.get());
    v8::V8::Initialize();
  });
  // Kept for the life of the process: V8 cannot be set up a second time after disposal.
  return *platform;
}

std::unique_ptr<v8::ArrayBuffer::Allocator> capped_allocator(std::size_t cap_bytes) {
  return std::make_unique<CappedAllocator>(cap_bytes);
}

v8::MaybeLocal<v8::Value> structured_clone(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                           v8::Local<v8::Value> value) {
  CloneDelegate delegate(isolate);
  v8::ValueSerializer serializer(isolate, &delegate);
  serializer.WriteHeader();
  if (!serializer.WriteValue(context, value).FromMaybe(false)) return {};
  const auto [data, size] = serializer.Release();
  v8::ValueDeserializer deserializer(isolate, data, size);
  v8::MaybeLocal<v8::Value> copy;
  if (deserializer.ReadHeader(context).FromMaybe(false)) copy = deserializer.ReadValue(context);
  delegate.FreeBufferMemory(data);
  return copy;
}

}  // namespace tg::helper
