/*
 * Makes real changes in a scratch tree and checks how many batches read from the folder watcher
 * count as changes. Watches are placed first, then a test acts on disk and reads the queue on the
 * same thread, so each expected number covers what happened since the last read. The queue is
 * shared by the steps of a test and has to be emptied between them. The later tests cover a queue
 * that overflows and a root that is renamed or missing.
 */
#include "sys/folder_changes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "test_support.h"
#include "watch/batch.h"

namespace tg::mirror::watch {
namespace {

using testing::Scratch;
namespace fs = std::filesystem;

// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value; callers stop on the null pointer instead.
std::unique_ptr<sys::FolderChanges> watch_tree(const Scratch& scratch) {
  auto changes = sys::FolderChanges::open(scratch.path("root"), folder_is_watched);
  EXPECT_TRUE(changes.ok());
  if (!changes) return nullptr;
  EXPECT_TRUE((*changes)->watch_all());
  return std::move(changes).value();
}

// Reads everything queued; answers how many batches counted.
int drain(sys::FolderChanges& changes) {
  // Counts batches, not events, so several events read together add one.
  int counted = 0;
  for (;;) {
    sys::SysResult<ChangeBatch> batch = changes.read_batch();
    EXPECT_TRUE(batch.ok());
    // A loss or a malformed read may come without records, so an empty batch ends the loop only
    // when neither is flagged. A failed read ends it too, which keeps the loop from running
    // forever.
    if (!batch || (batch->records.empty() && !batch->lost && !batch->malformed)) return counted;
    counted += batch_counts(*batch) ? 1 : 0;
  }
}

// A null time array sets both times to now, which changes the entry's attributes but not its
// contents.
void touch(const std::string& path) {
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
}

TEST(FolderChanges, CountsOfAScriptedSequence) {
  Scratch scratch;
  // These folders exist before the watches are placed, so making them adds nothing to the first
  // step's count.
  for (const char* folder :
       {"root/s/node_modules", "root/s/.git", "root/s/.trash", "root/.staging"}) {
    scratch.mkdir(folder);
  }
  const auto changes = watch_tree(scratch);
  ASSERT_NE(changes, nullptr);
  const auto at = [&](const std::string& relative) { return scratch.path("root/" + relative); };
  const auto write = [&](const std::string& relative, const std::string& text = "x") {
    scratch.write("root/" + relative, text);
  };

  // The order matters, as later steps use folders that earlier ones made or renamed. Making or
  // removing a skipped folder counts, since its parent is watched, while writes inside it do not:
  // `bower_components` gives 1, 0, 1. A `.trash` counts inside only directly under the shelf, not
  // in a sub-folder.
  const struct {
    const char* step;
    std::function<void()> act;
    int counted;
  } steps[] = {
      {"create a note", [&] { write("s/a.md"); }, 1},
      {"write it again", [&] { write("s/a.md", "more"); }, 1},
      {"write inside node_modules", [&] { write("s/node_modules/x/y.js"); }, 0},
      {"touch node_modules itself", [&] { touch(at("s/node_modules")); }, 0},
      {"make bower_components", [&] { fs::create_directory(at("s/bower_components")); }, 1},
      {"write inside it", [&] { write("s/bower_components/lib.js"); }, 0},
      {"remove it", [&] { fs::remove_all(at("s/bower_components")); }, 1},
      {"write into the shelf's trash", [&] { write("s/.trash/old.md"); }, 1},
      {"write into .git", [&] { write("s/.git/index"); }, 0},
      {"make .cache", [&] { fs::create_directory(at("s/.cache")); }, 1},
      {"make a sub-folder's .trash", [&] { fs::create_directories(at("s/sub/.trash")); }, 1},
      {"write into it", [&] { write("s/sub/.trash/x.md"); }, 0},
      {"write under .staging", [&] { write(".staging/deep/t.md"); }, 1},
      {"mkdir -p and a file deep inside at once", [&] { write("s/d/a/b/c/n.md"); }, 1},
      {"the deep folder is watched now", [&] { write("s/d/a/b/c/n.md", "again"); }, 1},
      {"rename the deep tree", [&] { fs::rename(at("s/d"), at("s/deep")); }, 1},
      {"its watches moved with it", [&] { write("s/deep/a/b/c/m.md"); }, 1},
      {"hide a folder by renaming it", [&] { fs::rename(at("s/sub"), at("s/.sub")); }, 1},
      {"no watch inside it now", [&] { write("s/.sub/q.md"); }, 0},
      {"bring it back", [&] { fs::rename(at("s/.sub"), at("s/sub2")); }, 1},
      {"watched again", [&] { write("s/sub2/r.md"); }, 1},
      {"move a folder out of the tree", [&] { fs::rename(at("s/sub2"), scratch.path("out")); }, 1},
      {"nothing from outside", [&] { write("../out/z.md"); }, 0},
      {"change a note's mode", [&] { fs::permissions(at("s/a.md"), fs::perms::owner_read); }, 1},
      {"delete the note", [&] { fs::remove(at("s/a.md")); }, 1},
      {"make a shelf folder", [&] { fs::create_directory(at("t")); }, 1},
      {"touch a shelf folder", [&] { touch(at("s")); }, 1},
  };
  for (const auto& step : steps) {
    // Each step is drained before the next acts, so no event is counted against the wrong step.
    step.act();
    EXPECT_EQ(drain(*changes), step.counted) << step.step;
  }
}

TEST(FolderChanges, AnOverflowCountsAndFindsFoldersMadeMeanwhile) {
  Scratch scratch;
  scratch.mkdir("root/s/many");
  const auto changes = watch_tree(scratch);
  ASSERT_NE(changes, nullptr);
  // This value stands if the kernel's setting cannot be opened.
  long queue = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  if (queue > 200'000) GTEST_SKIP() << "the kernel queues " << queue << " events";

  // More changes than the kernel keeps, then a folder made once the queue is full: its
  // creation is lost with the rest, so only the walk after the loss can find it.
  for (long i = 0; i <= queue; ++i) {
    // Each new file queues at least one event, so queue + 1 files are enough to overflow: 16385
    // for a limit of 16384.
    std::ofstream(scratch.path("root/s/many/" + std::to_string(i)));
  }
  scratch.mkdir("root/s/late");
  bool lost = false;
  // Reads by hand instead of through `drain`, because the test has to see the loss flag itself.
  for (;;) {
    sys::SysResult<ChangeBatch> batch = changes->read_batch();
    ASSERT_TRUE(batch.ok());
    if (batch->records.empty() && !batch->lost) break;
    if (batch->lost) {
      lost = true;
      EXPECT_TRUE(batch_counts(*batch));
    }
  }
  ASSERT_TRUE(lost);
  // Taken once the queue is empty, so the difference below comes from the walk alone. Exactly one
  // more means that folders already watched are not counted twice.
  const std::size_t before = changes->watched_folders();
  EXPECT_TRUE(changes->watch_all());  // what the watcher does after a loss
  EXPECT_EQ(changes->watched_folders(), before + 1) << "the late folder had a watch already";
  // Shows that the new watch really delivers, not just that it is in the count.
  scratch.write("root/s/late/n.md", "n");
  EXPECT_EQ(drain(*changes), 1);
}

TEST(FolderChanges, TheRootGoing) {
  Scratch scratch;
  scratch.mkdir("root/s");
  const auto changes = watch_tree(scratch);
  ASSERT_NE(changes, nullptr);
  // The root's own name changes here, not anything inside it, and that still has to count.
  fs::rename(scratch.path("root"), scratch.path("moved"));
  EXPECT_EQ(drain(*changes), 1);
  EXPECT_FALSE(sys::FolderChanges::open(scratch.path("missing"), folder_is_watched).ok());
}

}  // namespace
}  // namespace tg::mirror::watch
