#include "framework/task_pool.h"

#include <pthread.h>

#include <map>
#include <thread>
#include <vector>

namespace tg::fw {

struct TaskPool::Shared {
  std::string name;
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable all_gone;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
  // Every started thread's handle, and the threads that have left their loop. A thread that has
  // left its loop is still running its thread-local destructors (OpenSSL's among them), so it is
  // joined before anything that outlives the pool, such as the process's exit, can go on.
  std::map<std::thread::id, std::thread> handles;
  std::vector<std::thread::id> ended;

  // Hands back the handles of threads that have left their loop. Called under `mutex`.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> out;
    for (const std::thread::id id : ended) {
      if (auto found = handles.find(id); found != handles.end()) {
        out.push_back(std::move(found->second));
        handles.erase(found);
      }
    }
    ended.clear();
    return out;
  }
};

namespace {

void join_all(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace

TaskPool::TaskPool(std::string name, std::size_t max_threads,
                   std::chrono::milliseconds idle_timeout)
    : shared_(std::make_shared<Shared>()) {
  shared_->name = name.substr(0, 15);
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
  shared_->idle_timeout = idle_timeout;
}

TaskPool::~TaskPool() {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->queue.clear();
    shared_->wake.notify_all();
    shared_->all_gone.wait_for(lock, std::chrono::seconds(2),
                               [&] { return shared_->threads == 0; });
    ended = shared_->take_ended();
    // Threads still busy after the grace finish on their own; they hold the shared state.
    for (auto& [id, thread] : shared_->handles) thread.detach();
    shared_->handles.clear();
  }
  join_all(ended);
}

void TaskPool::spawn(std::function<void()> task) {
  std::vector<std::thread> ended;
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopping) return;
  ended = shared_->take_ended();
  shared_->queue.push_back(std::move(task));
  // Idle threads take queued tasks in turn; start another only when there are more tasks
  // waiting than threads to take them, so that tasks run side by side.
  if (shared_->queue.size() <= shared_->idle) {
    shared_->wake.notify_one();
  } else if (shared_->threads < shared_->max_threads) {  // else a busy thread takes it next
    ++shared_->threads;
    try {
      std::thread thread(worker, shared_);
      const std::thread::id id = thread.get_id();
      shared_->handles.emplace(id, std::move(thread));
    } catch (const std::system_error&) {
      // No thread could start: the task waits for one that is running, if any.
      --shared_->threads;
    }
  }
  lock.unlock();
  join_all(ended);
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

void TaskPool::worker(std::shared_ptr<Shared> shared) {
  pthread_setname_np(pthread_self(), shared->name.c_str());
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->queue.empty()) {
      ++shared->idle;
      const bool woken = shared->wake.wait_for(
          lock, shared->idle_timeout, [&] { return shared->stopping || !shared->queue.empty(); });
      --shared->idle;
      if (!woken || (shared->stopping && shared->queue.empty())) break;
    }
    auto task = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // its captures end outside the lock
    lock.lock();
    if (shared->stopping) break;
  }
  --shared->threads;
  shared->ended.push_back(std::this_thread::get_id());
  if (shared->threads == 0) shared->all_gone.notify_all();
}

}  // namespace tg::fw
