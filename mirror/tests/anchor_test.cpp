// The anchor of a connected root: while a root is anchored, the layer's paths at and below it
// reach the held folder, whatever the root's path names meanwhile (here another folder stands
// in for the mount over it); the watcher's later watches go there too. And the layer's own
// writes are not counted as outside changes.

#include "sys/anchor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "sys/file_io.h"
#include "sys/handle.h"
#include "test_support.h"
#include "watch/folder_watch.h"
#include "watch/quiet_writes.h"

namespace tg::mirror {
namespace {

using namespace std::chrono_literals;
using testing::Scratch;

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string read_at_path(const std::string& path) {
  sys::SysResult<sys::Handle> file = sys::open_entry(path, sys::OpenMode::read_file);
  if (!file) return "<" + file.error().message() + ">";
  sys::SysResult<std::string> bytes = sys::read_all_from_start(*file);
  return bytes ? *bytes : "<unreadable>";
}

TEST(RootAnchor, PathsAtAndBelowTheRootReachTheHeldFolder) {
  Scratch s;
  s.write("held/a.txt", "held bytes");
  s.write("shown/a.txt", "shown bytes");
  s.write("shownx/a.txt", "sibling bytes");
  const std::string shown = s.path("shown");
  const int held = open(s.path("held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  {
    sys::SysResult<sys::RootAnchor> anchor = sys::RootAnchor::hold(shown, held);
    close(held);  // the anchor keeps its own
    ASSERT_TRUE(anchor);
    EXPECT_EQ(read_at_path(shown + "/a.txt"), "held bytes");
    EXPECT_EQ(read_at_path(s.path("shownx/a.txt")), "sibling bytes");  // not below the root
    sys::SysResult<sys::Handle> root = sys::open_entry(shown, sys::OpenMode::folder);
    ASSERT_TRUE(root);
    sys::SysResult<sys::Handle> inside =
        sys::open_entry_at(*root, "a.txt", sys::OpenMode::read_file);
    ASSERT_TRUE(inside);
    EXPECT_EQ(*sys::read_all_from_start(*inside), "held bytes");
    ASSERT_TRUE(sys::write_durably(shown + "/made.txt", "made"));
    EXPECT_TRUE(s.exists("held/made.txt"));
    EXPECT_FALSE(s.exists("shown/made.txt"));
  }
  EXPECT_EQ(read_at_path(shown + "/a.txt"), "shown bytes");
}

TEST(RootAnchor, TheWatcherWatchesFoldersMadeLaterBelowTheHeldFolder) {
  Scratch s;
  s.mkdir("held/shelf");
  s.mkdir("shown");
  const int held = open(s.path("held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  sys::SysResult<sys::RootAnchor> anchor = sys::RootAnchor::hold(s.path("shown"), held);
  close(held);
  ASSERT_TRUE(anchor);
  auto counters = std::make_shared<watch::ChangeCounters>();
  Result<watch::FolderWatch> watching = watch::start_watch(s.path("shown"), counters);
  ASSERT_TRUE(watching) << watching.error();
  s.mkdir("held/shelf/later");
  ASSERT_TRUE(wait_until([&] { return counters->changes.load() >= 1; }));
  // A change inside the folder made after the start, in the held tree, is seen.
  const std::uint64_t before = counters->changes.load();
  std::this_thread::sleep_for(100ms);  // let the watch on "later" be added first
  ASSERT_TRUE(wait_until([&] {
    s.write("held/shelf/later/n" + std::to_string(counters->changes.load()) + ".md", "x");
    return counters->changes.load() > before;
  }));
  watch::stop_watch(*watching);
}

TEST(QuietWrites, TheLayersOwnModificationsAreNotCounted) {
  Scratch s;
  const std::string a = s.write("root/shelf/a.md", "a");
  const std::string b = s.write("root/shelf/b.md", "b");
  auto counters = std::make_shared<watch::ChangeCounters>();
  Result<watch::FolderWatch> watching = watch::start_watch(s.path("root"), counters);
  ASSERT_TRUE(watching) << watching.error();
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t reads = watch::reads_so_far();
    {
      const watch::QuietWrite quiet(a);
      s.write("root/shelf/a.md", "fetched " + std::to_string(i));
    }
    ASSERT_TRUE(wait_until([&] { return watch::reads_so_far() > reads; }));
  }
  EXPECT_EQ(counters->changes.load(), 0u);
  s.write("root/shelf/b.md", "edited");
  EXPECT_TRUE(wait_until([&] { return counters->changes.load() >= 1; }));
  watch::stop_watch(*watching);
}

}  // namespace
}  // namespace tg::mirror
