#include "framework/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

namespace tg::fw {
namespace {

TEST(TaskPool, TasksRunSideBySideUpToTheBound) {
  TaskPool pool("test-pool", 4);
  // Each task waits for all the others: this only finishes when four run at once.
  std::latch all_running(4);
  std::latch done(4);
  for (int i = 0; i < 4; ++i) {
    pool.spawn([&] {
      all_running.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
  EXPECT_LE(pool.thread_count(), 4u);
}

// Asynchronous commands are never queued behind each other: however many wait at once (long
// mirror commands), one more still starts at once.
TEST(TaskPool, AnUnboundedPoolNeverMakesATaskWaitForAnother) {
  constexpr int kTasks = 200;
  TaskPool pool("test-pool");
  std::mutex lock;
  std::condition_variable changed;
  int running = 0;
  bool release = false;
  for (int i = 0; i < kTasks; ++i) {
    pool.spawn([&] {
      std::unique_lock guard(lock);
      ++running;
      changed.notify_all();
      changed.wait(guard, [&] { return release; });
      --running;
      changed.notify_all();
    });
  }
  std::unique_lock guard(lock);
  const bool all_at_once =
      changed.wait_for(guard, std::chrono::seconds(20), [&] { return running == kTasks; });
  EXPECT_TRUE(all_at_once) << running << " of " << kTasks << " tasks ran side by side";
  release = true;
  changed.notify_all();
  changed.wait(guard, [&] { return running == 0; });
}

TEST(TaskPool, ResultsAndFailuresComeBackThroughTheFuture) {
  TaskPool pool("test-pool", 2);
  auto answer = pool.submit([] { return Result<int>(42); });
  EXPECT_EQ(*wait_task(std::move(answer)), 42);
  auto failed = pool.submit([]() -> Result<int> { throw std::runtime_error("disk gone"); });
  auto got = wait_task(std::move(failed));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "a task failed: disk gone");
}

TEST(TaskPool, IdleThreadsLeave) {
  TaskPool pool("test-pool", 2, std::chrono::milliseconds(20));
  pool.submit([] { return 1; }).get();
  for (int i = 0; i < 100 && pool.thread_count() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pool.thread_count(), 0u);
}

// A thread's own clean-up (thread-local destructors, such as OpenSSL's per-thread state) runs
// after its last task. The pool must not be gone before that ends: the process's exit would
// run its libraries' exit handlers beside it.
std::atomic<int> g_cleanups_done{0};
struct SlowCleanup {
  bool used = false;
  ~SlowCleanup() {
    if (!used) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_cleanups_done.fetch_add(1);
  }
};
thread_local SlowCleanup t_cleanup;

TEST(TaskPool, APoolIsGoneOnlyOnceItsThreadsHaveEnded) {
  g_cleanups_done = 0;
  {
    TaskPool pool("cleanup", TaskPool::kUnbounded, std::chrono::milliseconds(50));
    std::latch both(2);
    for (int i = 0; i < 2; ++i) {
      pool.spawn([&] {
        t_cleanup.used = true;
        both.arrive_and_wait();  // two threads, not one task after the other
      });
    }
    both.wait();
  }
  EXPECT_EQ(g_cleanups_done.load(), 2);
  // Threads that left when idle are joined too, by the next task's start.
  g_cleanups_done = 0;
  TaskPool pool("cleanup", TaskPool::kUnbounded, std::chrono::milliseconds(10));
  std::promise<void> ran;
  pool.spawn([&] {
    t_cleanup.used = true;
    ran.set_value();
  });
  ran.get_future().wait();
  while (pool.thread_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pool.spawn([] {});
  EXPECT_EQ(g_cleanups_done.load(), 1);
}

}  // namespace
}  // namespace tg::fw
