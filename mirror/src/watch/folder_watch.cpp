#include "watch/folder_watch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>

#include "sys/folder_changes.h"
#include "watch/batch.h"

namespace tg::mirror::watch {

using namespace std::chrono_literals;

struct FolderWatch::State {
  std::unique_ptr<sys::FolderChanges> changes;
  std::shared_ptr<ChangeCounters> counters;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;  // under `mutex`
};

namespace {

constexpr auto retry_wait = 5s;

void count(FolderWatch::State& state) {
  state.counters->changes.fetch_add(1, std::memory_order_relaxed);
}

// The loop of the "mirror-watch" thread.
void watch_loop(const std::shared_ptr<FolderWatch::State>& state, bool watched) {
  sys::FolderChanges& changes = *state->changes;
  while (!state->stop.load()) {
    if (!watched) {
      // Some folder has no watch (the system's table is full): the page must look for itself,
      // and the walk is tried again later.
      count(*state);
      changes.wait(retry_wait);
      if (state->stop.load()) break;
      watched = changes.watch_all();
      continue;
    }
    const sys::FolderChanges::Wake wake = changes.wait(std::nullopt);
    if (state->stop.load()) break;
    if (wake != sys::FolderChanges::Wake::changes) continue;
    sys::SysResult<ChangeBatch> batch = changes.read_batch();
    if (!batch) {
      count(*state);
      changes.wait(retry_wait);
      continue;
    }
    if (batch->records.empty() && !batch->lost && !batch->malformed) continue;
    if (batch_counts(*batch)) count(*state);
    // Changes were dropped: folders made meanwhile may have no watch yet.
    if (batch->lost) watched = changes.watch_all();
  }
  const std::lock_guard lock(state->mutex);
  state->finished = true;
  state->ended.notify_all();
}

}  // namespace

FolderWatch& FolderWatch::operator=(FolderWatch&& other) noexcept {
  if (this != &other) {
    stop_watch(*this);
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

FolderWatch::~FolderWatch() {
  stop_watch(*this);
}

Result<FolderWatch> start_watch(std::string_view root, std::shared_ptr<ChangeCounters> counters) {
  sys::SysResult<std::unique_ptr<sys::FolderChanges>> changes =
      sys::FolderChanges::open(root, [](std::string_view path) { return folder_is_watched(path); });
  if (!changes) {
    return Error{"watching " + std::string(root) + ": " + changes.error().message()};
  }
  auto state = std::make_shared<FolderWatch::State>();
  state->changes = std::move(changes).value();
  state->counters = std::move(counters);
  // Every folder has its watch before this answers: a change made once the watcher is started
  // is never missed for want of a watch the walk had not reached yet.
  const bool watched = state->changes->watch_all();
  FolderWatch watch;
  try {
    watch.thread_ = std::thread(watch_loop, state, watched);
    sys::name_thread(watch.thread_, "mirror-watch");
  } catch (const std::system_error& error) {
    return Error{std::string("watching: ") + error.what()};
  }
  watch.state_ = std::move(state);
  return watch;
}

void stop_watch(FolderWatch& watch) {
  if (!watch.thread_.joinable()) return;
  FolderWatch::State& state = *watch.state_;
  state.stop.store(true);
  state.changes->wake();
  std::unique_lock lock(state.mutex);
  if (state.ended.wait_for(lock, 2s, [&] { return state.finished; })) {
    lock.unlock();
    watch.thread_.join();
  } else {
    // The thread holds its own share of the state and finishes once its call returns.
    lock.unlock();
    watch.thread_.detach();
  }
}

}  // namespace tg::mirror::watch
