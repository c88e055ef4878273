#include "framework/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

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
