#include "watch/folder_watch.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "test_support.h"

namespace tg::mirror::watch {
namespace {

using namespace std::chrono_literals;
using testing::Scratch;

// Waits (up to a generous bound, for slow machines) until `changes` reaches `at_least`.
bool reaches(const ChangeCounters& counters, std::uint64_t at_least) {
  for (int i = 0; i < 1000; ++i) {
    if (counters.changes.load() >= at_least) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool thread_named(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  bool found = false;
  while (const dirent* task = readdir(tasks)) {
    std::string comm;
    std::ifstream(std::string("/proc/self/task/") + task->d_name + "/comm") >> comm;
    found = found || comm == name;
  }
  closedir(tasks);
  return found;
}

TEST(FolderWatch, CountsChangesOnItsThreadAndStops) {
  Scratch scratch;
  scratch.mkdir("root/s/node_modules");
  auto counters = std::make_shared<ChangeCounters>();
  Result<FolderWatch> watch = start_watch(scratch.path("root"), counters);
  ASSERT_TRUE(watch.ok()) << watch.error();
  EXPECT_TRUE(watch->running());
  EXPECT_TRUE(thread_named("mirror-watch"));

  // A skipped change, then one that counts: the count moves by the second alone.
  scratch.write("root/s/node_modules/dep/index.js", "x");
  scratch.write("root/s/a.md", "a");
  ASSERT_TRUE(reaches(*counters, 1));
  scratch.write("root/s/new/deep/b.md", "b");
  ASSERT_TRUE(reaches(*counters, 2));
  scratch.write("root/s/new/deep/b.md", "bb");
  ASSERT_TRUE(reaches(*counters, 3));

  stop_watch(*watch);
  EXPECT_FALSE(watch->running());
  stop_watch(*watch);  // a second stop does nothing
  const std::uint64_t stopped_at = counters->changes.load();
  scratch.write("root/s/c.md", "c");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(counters->changes.load(), stopped_at);
}

TEST(FolderWatch, DroppingTheWatchStopsIt) {
  Scratch scratch;
  scratch.mkdir("root");
  auto counters = std::make_shared<ChangeCounters>();
  { Result<FolderWatch> watch = start_watch(scratch.path("root"), counters); }
  EXPECT_FALSE(thread_named("mirror-watch"));
}

TEST(FolderWatch, ARootThatCannotBeWatched) {
  Scratch scratch;
  const std::string missing = scratch.path("missing");
  Result<FolderWatch> watch = start_watch(missing, std::make_shared<ChangeCounters>());
  ASSERT_FALSE(watch.ok());
  EXPECT_EQ(watch.error(), "watching " + missing + ": No such file or directory (0x80070002)");
}

}  // namespace
}  // namespace tg::mirror::watch
