// Compiled with -fno-rtti (see native/CMakeLists.txt): these classes derive from V8's.
#include "helper/runtime/v8_glue.h"

#include <libplatform/libplatform.h>
#include <v8-version.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "helper/runtime/fatal_end.h"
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

  // Memory that is not ours to allocate but counts against the same cap (bytes taken over).
  bool reserve(std::size_t length) {
    std::size_t used = used_.load();
    do {
      if (length > cap_ || used > cap_ - length) return false;
    } while (!used_.compare_exchange_weak(used, used + length));
    return true;
  }
  void release(std::size_t length) noexcept { used_ -= length; }

 private:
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

// --- the platform layer

using Clock = std::chrono::steady_clock;

// What is queued for one isolate, as the layer saw it posted. Shared by the isolate's task
// runner and every task it wraps, so that a task outliving the watch stays harmless.
struct IsolateTasks {
  std::mutex mutex;
  std::function<void()> wake;
  std::size_t queued = 0;                // tasks to run as soon as the loop pumps
  std::size_t held_delayed = 0;          // delayed tasks a script waits on
  std::multiset<Clock::time_point> due;  // every delayed task's due time

  void woken() {
    // Called with the mutex held: unwatch_v8 cannot return while a wake runs.
    if (wake) wake();
  }
};

// A task that tells its isolate's record when it has run or been dropped.
class CountedTask final : public v8::Task {
 public:
  CountedTask(std::unique_ptr<v8::Task> inner, std::shared_ptr<IsolateTasks> tasks,
              std::optional<Clock::time_point> due, bool holds)
      : inner_(std::move(inner)), tasks_(std::move(tasks)), due_(due), holds_(holds) {}
  ~CountedTask() override {
    std::lock_guard lock(tasks_->mutex);
    if (!due_) {
      --tasks_->queued;
      return;
    }
    if (auto it = tasks_->due.find(*due_); it != tasks_->due.end()) tasks_->due.erase(it);
    if (holds_) --tasks_->held_delayed;
  }
  void Run() override { inner_->Run(); }

 private:
  std::unique_ptr<v8::Task> inner_;
  std::shared_ptr<IsolateTasks> tasks_;
  std::optional<Clock::time_point> due_;
  bool holds_;
};

// The isolate's foreground runner: the default platform's, counting what passes through.
// Nestable delayed tasks are V8's housekeeping (the memory reducer's timers); non-nestable
// delayed ones are what a script started (Atomics.waitAsync timeouts, incremental marking
// steps of a few milliseconds), so only those hold the loop open.
class CountingRunner final : public v8::TaskRunner {
 public:
  CountingRunner(std::shared_ptr<v8::TaskRunner> inner, std::shared_ptr<IsolateTasks> tasks)
      : inner_(std::move(inner)), tasks_(std::move(tasks)) {}

  void PostTask(std::unique_ptr<v8::Task> task) override {
    inner_->PostTask(now(std::move(task)));
    wake();
  }
  void PostNonNestableTask(std::unique_ptr<v8::Task> task) override {
    inner_->PostNonNestableTask(now(std::move(task)));
    wake();
  }
  void PostDelayedTask(std::unique_ptr<v8::Task> task, double delay_in_seconds) override {
    inner_->PostDelayedTask(later(std::move(task), delay_in_seconds, false), delay_in_seconds);
    wake();
  }
  void PostNonNestableDelayedTask(std::unique_ptr<v8::Task> task,
                                  double delay_in_seconds) override {
    inner_->PostNonNestableDelayedTask(later(std::move(task), delay_in_seconds, true),
                                       delay_in_seconds);
    wake();
  }
  void PostIdleTask(std::unique_ptr<v8::IdleTask> task) override {
    inner_->PostIdleTask(std::move(task));
  }
  bool IdleTasksEnabled() override { return inner_->IdleTasksEnabled(); }
  bool NonNestableTasksEnabled() const override { return inner_->NonNestableTasksEnabled(); }
  bool NonNestableDelayedTasksEnabled() const override {
    return inner_->NonNestableDelayedTasksEnabled();
  }

 private:
  std::unique_ptr<v8::Task> now(std::unique_ptr<v8::Task> task) {
    std::lock_guard lock(tasks_->mutex);
    ++tasks_->queued;
    return std::make_unique<CountedTask>(std::move(task), tasks_, std::nullopt, false);
  }
  std::unique_ptr<v8::Task> later(std::unique_ptr<v8::Task> task, double delay, bool holds) {
    // A hair later than V8's own due time, so that when ours has passed, V8's has too.
    const auto due = Clock::now() +
                     std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(delay > 0 ? delay : 0)) +
                     std::chrono::milliseconds(1);
    std::lock_guard lock(tasks_->mutex);
    tasks_->due.insert(due);
    if (holds) ++tasks_->held_delayed;
    return std::make_unique<CountedTask>(std::move(task), tasks_, due, holds);
  }
  void wake() {
    std::lock_guard lock(tasks_->mutex);
    tasks_->woken();
  }

  std::shared_ptr<v8::TaskRunner> inner_;
  std::shared_ptr<IsolateTasks> tasks_;
};

// The default platform with the counting runners in front of its foreground queues, and the
// fatal-path hook in place of its stack-trace printer. Everything else passes through.
class LoopPlatform final : public v8::Platform {
 public:
  explicit LoopPlatform(std::unique_ptr<v8::Platform> inner) : inner_(std::move(inner)) {}

  v8::Platform& inner() { return *inner_; }

  std::shared_ptr<IsolateTasks> tasks_of(v8::Isolate* isolate) {
    std::lock_guard lock(mutex_);
    auto& entry = isolates_[isolate];
    if (!entry.tasks) {
      entry.tasks = std::make_shared<IsolateTasks>();
      entry.runner =
          std::make_shared<CountingRunner>(inner_->GetForegroundTaskRunner(isolate), entry.tasks);
    }
    return entry.tasks;
  }
  void forget(v8::Isolate* isolate) {
    std::lock_guard lock(mutex_);
    isolates_.erase(isolate);
  }

  v8::PageAllocator* GetPageAllocator() override { return inner_->GetPageAllocator(); }
  v8::ZoneBackingAllocator* GetZoneBackingAllocator() override {
    return inner_->GetZoneBackingAllocator();
  }
  void OnCriticalMemoryPressure() override { inner_->OnCriticalMemoryPressure(); }
  bool OnCriticalMemoryPressure(size_t length) override {
    return inner_->OnCriticalMemoryPressure(length);
  }
  int NumberOfWorkerThreads() override { return inner_->NumberOfWorkerThreads(); }
  std::shared_ptr<v8::TaskRunner> GetForegroundTaskRunner(v8::Isolate* isolate) override {
    tasks_of(isolate);
    std::lock_guard lock(mutex_);
    return isolates_[isolate].runner;
  }
  void CallOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallOnWorkerThread(std::move(task));
  }
  void CallBlockingTaskOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallBlockingTaskOnWorkerThread(std::move(task));
  }
  void CallLowPriorityTaskOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallLowPriorityTaskOnWorkerThread(std::move(task));
  }
  void CallDelayedOnWorkerThread(std::unique_ptr<v8::Task> task, double delay) override {
    inner_->CallDelayedOnWorkerThread(std::move(task), delay);
  }
  bool IdleTasksEnabled(v8::Isolate* isolate) override { return inner_->IdleTasksEnabled(isolate); }
  std::unique_ptr<v8::JobHandle> PostJob(v8::TaskPriority priority,
                                         std::unique_ptr<v8::JobTask> job_task) override {
    return inner_->PostJob(priority, std::move(job_task));
  }
  double MonotonicallyIncreasingTime() override { return inner_->MonotonicallyIncreasingTime(); }
  double CurrentClockTimeMillis() override { return inner_->CurrentClockTimeMillis(); }
  StackTracePrinter GetStackTracePrinter() override { return &end_on_fatal_path; }
  v8::TracingController* GetTracingController() override { return inner_->GetTracingController(); }
  void DumpWithoutCrashing() override { inner_->DumpWithoutCrashing(); }
  v8::HighAllocationThroughputObserver* GetHighAllocationThroughputObserver() override {
    return inner_->GetHighAllocationThroughputObserver();
  }

 private:
  struct Entry {
    std::shared_ptr<IsolateTasks> tasks;
    std::shared_ptr<CountingRunner> runner;
  };
  std::unique_ptr<v8::Platform> inner_;
  std::mutex mutex_;
  std::map<v8::Isolate*, Entry> isolates_;
};

LoopPlatform& loop_platform() {
  static LoopPlatform* platform = [] {
    // Kept for the life of the process: V8 cannot be set up a second time after disposal.
    auto* made = new LoopPlatform(v8::platform::NewDefaultPlatform());
    v8::V8::InitializePlatform(made);
    v8::V8::Initialize();
    return made;
  }();
  return *platform;
}

}  // namespace

void init_v8() {
  (void)loop_platform();
}

void pump_v8_tasks(v8::Isolate* isolate) {
  auto& platform = loop_platform().inner();
  while (v8::platform::PumpMessageLoop(&platform, isolate)) {
  }
}

V8Work v8_work(v8::Isolate* isolate) {
  V8Work work;
  auto tasks = loop_platform().tasks_of(isolate);
  {
    std::lock_guard lock(tasks->mutex);
    work.keeps_alive = tasks->queued > 0 || tasks->held_delayed > 0;
    if (!tasks->due.empty()) work.next_due = *tasks->due.begin();
  }
  return work;
}

void watch_v8(v8::Isolate* isolate, std::function<void()> wake) {
  auto tasks = loop_platform().tasks_of(isolate);
  std::lock_guard lock(tasks->mutex);
  tasks->wake = std::move(wake);
}

void unwatch_v8(v8::Isolate* isolate) {
  auto tasks = loop_platform().tasks_of(isolate);
  std::lock_guard lock(tasks->mutex);
  tasks->wake = nullptr;
}

void dispose_isolate(v8::Isolate* isolate) {
  auto& platform = loop_platform();
  // The default platform drops the isolate's queued tasks first; a task posted during the
  // disposal reaches its ended queue and is dropped too. The counting record goes last.
  v8::platform::NotifyIsolateShutdown(&platform.inner(), isolate);
  isolate->Dispose();
  platform.forget(isolate);
}

std::unique_ptr<v8::ArrayBuffer::Allocator> capped_allocator(std::size_t cap_bytes) {
  return std::make_unique<CappedAllocator>(cap_bytes);
}

v8::MaybeLocal<v8::ArrayBuffer> new_buffer(v8::Isolate* isolate, std::size_t size, bool zeroed) {
  if (size == 0) return v8::ArrayBuffer::New(isolate, 0);
  auto* allocator = isolate->GetArrayBufferAllocator();
  const auto take = [&] {
    return zeroed ? allocator->Allocate(size) : allocator->AllocateUninitialized(size);
  };
  void* data = take();
  if (data == nullptr) {
    // Dead buffers may still hold their bytes until a collection: collect, then try once more.
    isolate->LowMemoryNotification();
    data = take();
  }
  if (data == nullptr) {
    isolate->ThrowException(
        v8::Exception::RangeError(js_text(isolate, "Array buffer allocation failed")));
    return {};
  }
  auto store = v8::ArrayBuffer::NewBackingStore(
      data, size,
      [](void* bytes, std::size_t length, void* owner) {
        static_cast<v8::ArrayBuffer::Allocator*>(owner)->Free(bytes, length);
      },
      allocator);
  return v8::ArrayBuffer::New(isolate, std::move(store));
}

v8::MaybeLocal<v8::ArrayBuffer> adopt_buffer(v8::Isolate* isolate, std::vector<std::uint8_t>& bytes,
                                             GiveBack give_back) {
  if (bytes.empty()) return v8::ArrayBuffer::New(isolate, 0);
  // Every runtime's isolate is built over the capped allocator (Runtime's constructor).
  auto* allocator = static_cast<CappedAllocator*>(isolate->GetArrayBufferAllocator());
  const std::size_t size = bytes.size();
  if (!allocator->reserve(size)) {
    isolate->LowMemoryNotification();
    if (!allocator->reserve(size)) {
      isolate->ThrowException(
          v8::Exception::RangeError(js_text(isolate, "Array buffer allocation failed")));
      return {};
    }
  }
  struct Held {
    std::vector<std::uint8_t> bytes;
    CappedAllocator* allocator;
    GiveBack give_back;
  };
  auto* held = new Held{std::move(bytes), allocator, std::move(give_back)};
  bytes = {};
  auto store = v8::ArrayBuffer::NewBackingStore(
      held->bytes.data(), size,
      [](void*, std::size_t length, void* owner) {
        // V8 may call this from a background thread: the count is atomic.
        auto* gone = static_cast<Held*>(owner);
        gone->allocator->release(length);
        if (gone->give_back) gone->give_back(std::move(gone->bytes));
        delete gone;
      },
      held);
  return v8::ArrayBuffer::New(isolate, std::move(store));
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
