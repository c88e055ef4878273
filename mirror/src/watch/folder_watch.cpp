#include "watch/folder_watch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "sys/folder_changes.h"
#include "watch/batch.h"
#include "watch/quiet_writes.h"

namespace tg::mirror::watch {

using namespace std::chrono_literals;

struct FolderWatch::State {
  std::unique_ptr<sys::FolderChanges> changes;
  std::shared_ptr<ChangeCounters> counters;
  std::string root;  // as given, without trailing "/"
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

// The layer's own modifications (fetched bytes, their records, dropped bytes) are no outside
// change.
void drop_quiet(ChangeBatch& batch, const std::string& root, std::uint64_t read) {
  std::erase_if(batch.records, [&](const ChangeRecord& record) {
    return record.action == ChangeAction::modified && !record.path.empty() &&
           is_quiet(root + "/" + record.path, read);
  });
}

// The loop of the "mirror-watch" thread. Every way out of reading (a failed read, a walk that
// found no room for a watch) is counted once and then waited out for 5 seconds for real: changes
// arriving meanwhile wake nothing but the normal reading, so the loop never spins.
void watch_loop(const std::shared_ptr<FolderWatch::State>& state, bool watched) {
  using clock = std::chrono::steady_clock;
  sys::FolderChanges& changes = *state->changes;
  // While some folder has no watch (the system's table is full) the page must look for itself;
  // the walk is tried again at this time, not before.
  std::optional<clock::time_point> next_walk;
  const auto walk = [&] {
    if (changes.watch_all()) {
      next_walk.reset();
    } else {
      count(*state);
      next_walk = clock::now() + retry_wait;
    }
  };
  if (!watched) {
    count(*state);
    next_walk = clock::now() + retry_wait;
  }
  while (!state->stop.load()) {
    if (next_walk && clock::now() >= *next_walk) {
      walk();
      continue;
    }
    std::optional<std::chrono::milliseconds> timeout;
    if (next_walk) {
      timeout = std::chrono::ceil<std::chrono::milliseconds>(*next_walk - clock::now());
    }
    const sys::FolderChanges::Wake wake = changes.wait(timeout);
    if (state->stop.load()) break;
    if (wake != sys::FolderChanges::Wake::changes) continue;
    const std::uint64_t read = begin_read();
    sys::SysResult<ChangeBatch> batch = changes.read_batch();
    if (batch) drop_quiet(*batch, state->root, read);
    if (!batch) {
      count(*state);
      changes.pause(retry_wait);
      continue;
    }
    if (batch->records.empty() && !batch->lost && !batch->malformed) continue;
    if (batch_counts(*batch)) count(*state);
    // Changes were dropped: folders made meanwhile may have no watch yet. The loss is counted
    // already; a walk that then finds no room waits its turn like any other.
    if (batch->lost && !next_walk) {
      if (!changes.watch_all()) next_walk = clock::now() + retry_wait;
    }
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
  state->root = std::string(root);
  while (state->root.size() > 1 && state->root.back() == '/') state->root.pop_back();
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
