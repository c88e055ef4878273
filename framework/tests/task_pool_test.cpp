#include "framework/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>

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

}  // namespace
}  // namespace tg::fw
