#pragma once

// A pool of worker threads that grows on demand and lets idle threads go. The application keeps
// two, both without a bound: the asynchronous pool, where asynchronous commands run, and the
// blocking pool, where long disk or network work waits without holding up the first. With no
// bound, a task never waits for another to end: a new thread starts whenever none is idle, and
// only a system that cannot start one more thread makes a task wait for a running one.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/result.h"

namespace tg::fw {

class TaskPool {
 public:
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

  // `name` names the threads (at most 15 bytes are kept).
  TaskPool(std::string name, std::size_t max_threads = kUnbounded,
           std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  // Stops taking tasks and waits up to `shutdown_grace` for running ones; threads still busy
  // after that are left to finish on their own (they hold the pool's state alive).
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task. Thread rule: any thread. A task that throws is a bug: the exception is
  // swallowed here so that one task cannot end the others.
  void spawn(std::function<void()> task);

  // Runs `work` on the pool and answers its future; an exception ends up in the future.
  template <class F>
  auto submit(F work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto future = packaged->get_future();
    spawn([packaged] { (*packaged)(); });
    return future;
  }

  [[nodiscard]] std::size_t thread_count() const;

 private:
  struct Shared;
  static void worker(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
};

// Waits for a task submitted to a pool and turns a failure inside it into an error text.
template <class T>
Result<T> wait_task(std::future<Result<T>> future) {
  try {
    return future.get();
  } catch (const std::exception& failure) {
    return Error{std::string("a task failed: ") + failure.what()};
  } catch (...) {
    return Error{"a task failed"};
  }
}

}  // namespace tg::fw
