#pragma once

// A bounded pool of worker threads for serving fetches and deciding dehydration requests.
// Threads start as work arrives, up to a limit, and end after a while without work; tasks wait
// in order while every thread is busy. A thread that cannot be started is never fatal: the task
// waits for a running thread, or, when there is none, `submit` answers false and the caller
// fails that one request.
//
// Thread rule: any thread. Threads are detached; each holds the pool's shared state, so the
// pool may go away while they finish.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tg::mirror::hydrate {

class WorkPool {
 public:
  // Starts a thread running `body`; false when it could not be started.
  using Starter = std::function<bool(std::function<void()> body)>;

  explicit WorkPool(std::size_t max_threads,
                    std::chrono::milliseconds idle_end = std::chrono::seconds(10),
                    Starter starter = {});
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs `task` on a pool thread, now or once one is free. False when no thread runs and none
  // could be started; the task is then dropped.
  [[nodiscard]] bool submit(std::function<void()> task);

  // Threads running now (busy or waiting for work).
  [[nodiscard]] std::size_t threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  Starter starter_;
};

// The pool every hydration service of the process shares: 16 threads at most.
[[nodiscard]] WorkPool& shared_work_pool();

}  // namespace tg::mirror::hydrate
