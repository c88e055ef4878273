#include "watch/folder_watch.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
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

// The watcher never spins: a folder left without a watch (no room in the system's table) and a
// read that fails are each counted and then waited out, however many changes are waiting.
TEST(FolderWatch, NoRoomAndFailedReadsAreCountedWithoutSpinning) {
  using sys::faults::Call;
  const struct {
    const char* name;
    testing::FaultScript::Rule rule;
  } cases[] = {
      {"no room for one folder's watch", {Call::watch, "full", ENOSPC}},
      {"every read of changes fails", {Call::changes, "", EIO}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Scratch scratch;
    scratch.mkdir("root/s/full");
    testing::FaultScript script;
    script.on(row.rule);
    sys::faults::ScopedHook hook(script);
    auto counters = std::make_shared<ChangeCounters>();
    Result<FolderWatch> watch = start_watch(scratch.path("root"), counters);
    ASSERT_TRUE(watch.ok()) << watch.error();
    scratch.write("root/s/n.md", "n");
    ASSERT_TRUE(reaches(*counters, 1));
    std::this_thread::sleep_for(1s);
    // Counted, and bounded: once for the trouble, and the note's batches (its creation and its
    // write may come in two reads).
    EXPECT_LE(counters->changes.load(), 3u);
    const std::uint64_t settled = counters->changes.load();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(counters->changes.load(), settled) << "the watcher keeps counting with no change";
    stop_watch(*watch);
    EXPECT_FALSE(thread_named("mirror-watch")) << "the stop did not end the wait";
  }
}

// A root reached through a link is watched at the folder the link names.
TEST(FolderWatch, ARootThatIsALink) {
  Scratch scratch;
  scratch.mkdir("real/s");
  ASSERT_EQ(symlink(scratch.path("real").c_str(), scratch.path("root").c_str()), 0);
  auto counters = std::make_shared<ChangeCounters>();
  Result<FolderWatch> watch = start_watch(scratch.path("root"), counters);
  ASSERT_TRUE(watch.ok()) << watch.error();
  scratch.write("real/s/a.md", "a");
  EXPECT_TRUE(reaches(*counters, 1));
}

}  // namespace
}  // namespace tg::mirror::watch
