#include "hydrate/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tg::mirror::hydrate {

struct WorkPool::State {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = 0;
  std::chrono::milliseconds idle_end{0};
  bool closing = false;
};

namespace {

void worker(const std::shared_ptr<WorkPool::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->idle += 1;
    const bool woken = state->work.wait_for(
        lock, state->idle_end, [&] { return !state->queue.empty() || state->closing; });
    state->idle -= 1;
    if (!woken || state->queue.empty()) break;
    std::function<void()> task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the next wait
    lock.lock();
  }
  state->threads -= 1;
}

bool start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

WorkPool::WorkPool(std::size_t max_threads, std::chrono::milliseconds idle_end, Starter starter)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
  state_->idle_end = idle_end;
  starter_ = starter ? std::move(starter) : Starter(start_detached);
}

WorkPool::~WorkPool() {
  const std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->work.notify_all();
}

bool WorkPool::submit(std::function<void()> task) {
  const std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  if (state_->idle >= state_->queue.size()) {
    state_->work.notify_one();
    return true;
  }
  if (state_->threads < state_->max_threads) {
    // Started under the lock: the new thread waits for it, and no other task slips in between.
    state_->threads += 1;
    if (starter_([state = state_] { worker(state); })) return true;
    state_->threads -= 1;
  }
  if (state_->threads > 0) return true;  // a running thread takes it in turn
  state_->queue.pop_back();
  return false;
}

std::size_t WorkPool::threads() const {
  const std::lock_guard lock(state_->mutex);
  return state_->threads;
}

WorkPool& shared_work_pool() {
  // Never destroyed: detached threads may still be finishing while the process ends.
  static WorkPool* const pool = new WorkPool(16);
  return *pool;
}

}  // namespace tg::mirror::hydrate
