/*
 * Exercises the life of a placeholder on real files: created empty or converted from a plain file,
 * filled range by range, emptied again and reverted. The tests compare two views after a step, the
 * record that placeholder_info reads and what the file system shows in mode, size and data. A file
 * lacking bytes has mode 0200 on disk while its record keeps the mode to show.
 */
#include "cloudfiles/placeholder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "scratch.h"

namespace tg::cloudfiles {
namespace {

using testing::Fd;
using testing::Scratch;

// A failed lstat is reported but does not stop the test; the caller then gets a zeroed struct.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  return st;
}

// Root bypasses permission bits, so checks that expect a refused open are skipped for it.
bool root() {
  return geteuid() == 0;
}

// True when no byte of the file is on disk (its blocks also count its attributes).
bool no_data(const std::string& path) {
  // Opened for writing only, because mode 0200 refuses its owner a read. SEEK_DATA from 0 fails
  // with ENXIO when nothing but a hole lies up to the end; a failed open gives another errno and
  // so answers false.
  Fd fd(open(path.c_str(), O_WRONLY));
  return lseek(fd, 0, SEEK_DATA) < 0 && errno == ENXIO;
}

TEST(Placeholder, CreatedWithoutBytesDeniesReadingAndKeepsItsRecord) {
  Scratch s;
  Fd dir(open(s.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(create_placeholder(dir, "p.bin", "identity", 100000, 0644));
  const struct stat st = stat_of(s.path("p.bin"));
  EXPECT_EQ(st.st_mode & 07777, 0200u);
  EXPECT_EQ(st.st_size, 100000);
  EXPECT_TRUE(no_data(s.path("p.bin")));
  // O_PATH needs no read permission on the file, so an ordinary user can open it despite mode
  // 0200.
  Fd fd(open(s.path("p.bin").c_str(), O_PATH));
  CfResult<Info> info = placeholder_info(fd);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identity, "identity");
  EXPECT_FALSE(info->present);
  EXPECT_TRUE(info->in_sync);
  EXPECT_EQ(info->on_disk, 0u);
  EXPECT_EQ(info->shown_mode, 0644u);
  // An existing name is never replaced.
  EXPECT_EQ(create_placeholder(dir, "p.bin", "other", 1).error().os_errno, EEXIST);
  // Its owner cannot read zeros from it; root is stopped by no mode.
  if (!root()) {
    EXPECT_LT(open(s.path("p.bin").c_str(), O_RDONLY), 0);
    const std::string cat = "cat '" + s.path("p.bin") + "' >/dev/null 2>&1";
    EXPECT_NE(std::system(cat.c_str()), 0);
  }
}

TEST(Placeholder, HydratedRangeByRangeComesBackReadable) {
  Scratch s;
  Fd dir(open(s.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(create_placeholder(dir, "p", "id", 10, 0640));
  Fd fd(open(s.path("p").c_str(), O_WRONLY));
  // The second half comes first: bytes are written at offset 5, then recorded as {5, 10}, end
  // excluded. That makes 5 of 10 bytes on disk, so the file stays not present and unreadable until
  // {0, 5} joins it.
  ASSERT_EQ(pwrite(fd, "01234", 5, 5), 5);
  ASSERT_TRUE(mark_present(fd, {5, 10}));
  EXPECT_FALSE(placeholder_info(fd)->present);
  EXPECT_EQ(placeholder_info(fd)->on_disk, 5u);
  EXPECT_EQ(stat_of(s.path("p")).st_mode & 07777, 0200u);
  ASSERT_EQ(pwrite(fd, "56789", 5, 0), 5);
  ASSERT_TRUE(mark_present(fd, {0, 5}));
  EXPECT_TRUE(placeholder_info(fd)->present);
  EXPECT_EQ(stat_of(s.path("p")).st_mode & 07777, 0640u | S_IWUSR);
}

TEST(Placeholder, ConvertMarkChangeAndDehydrate) {
  Scratch s;
  const std::string path = s.write("n.txt", "some words");
  Fd fd(open(path.c_str(), O_RDWR));
  // The stamp is taken before converting and passed along with later changes, which go ahead only
  // if the file still matches it. Here its size is 10, so the stamp with size 11 below is left.
  CfResult<Stamp> seen = stamp_of(fd);
  ASSERT_TRUE(seen);
  Change change;
  change.identity = "abc";
  change.pin = Pin::unpinned;
  change.mark_in_sync = true;
  ASSERT_EQ(*convert_to_placeholder(fd, change, *seen), Outcome::done);
  CfResult<Info> info = placeholder_info(fd);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->present);
  EXPECT_TRUE(info->in_sync);
  EXPECT_EQ(info->on_disk, 10u);
  // Converting again is left: it already is one.
  EXPECT_EQ(*convert_to_placeholder(fd, change, *seen), Outcome::left);

  // A stamp that is not the file's is left; another descriptor makes the change busy.
  EXPECT_EQ(*dehydrate(fd, Stamp{seen->size + 1, seen->mtime_ns}), Outcome::left);
  {
    // The inner scope matters: `other` closes at its end, and only then can the same dehydrate
    // call succeed.
    Fd other(open(path.c_str(), O_RDONLY));
    EXPECT_EQ(*dehydrate(fd, *seen), Outcome::busy);
  }
  ASSERT_EQ(*dehydrate(fd, *seen), Outcome::done);
  const struct stat st = stat_of(path);
  EXPECT_TRUE(no_data(path));
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(st.st_mode & 07777, 0200u);
  info = placeholder_info(fd);
  EXPECT_FALSE(info->present);
  EXPECT_TRUE(info->in_sync) << "the modification time is put back";

  // A write while nothing watched reads not in sync.
  ASSERT_EQ(pwrite(fd, "Z", 1, 0), 1);
  // The byte is overwritten in place and the size stays 10, so size alone would not reveal this
  // write.
  EXPECT_FALSE(placeholder_info(fd)->in_sync);
}

TEST(Placeholder, ShownModeIsTheRecordsAndTheOwnerKeepsWriting) {
  Scratch s;
  const std::string path = s.write("f", "x");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  Fd fd(open(path.c_str(), O_RDONLY));
  ASSERT_EQ(*convert_to_placeholder(fd, Change{std::string("i"), std::nullopt, true}, std::nullopt),
            Outcome::done);
  EXPECT_EQ(placeholder_info(fd)->shown_mode, 0444u);
  // The record shows 0444 but the disk has 0444 | 0200 = 0644, so the owner can go on writing.
  // With 0600 below the write bit is already there and both agree.
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0644u);
  ASSERT_TRUE(set_shown_mode(fd, 0600));
  EXPECT_EQ(placeholder_info(fd)->shown_mode, 0600u);
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0600u);
  EXPECT_EQ(*revert_placeholder(fd), Outcome::done);
  EXPECT_EQ(placeholder_info(fd).error().cond, Cond::not_a_placeholder);
}

TEST(Placeholder, FoldersKeepTheirMarkWhileEntriesComeAndGo) {
  Scratch s;
  const std::string folder = s.path("d");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  Fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY));
  Change change;
  change.mark_in_sync = true;
  ASSERT_EQ(*convert_to_placeholder(fd, change, std::nullopt), Outcome::done);
  ASSERT_EQ(mkdir((folder + "/inner").c_str(), 0755), 0);
  // Making `inner` changes the folder's own modification time, so a folder's mark must not depend
  // on that time as a file's does.
  EXPECT_TRUE(placeholder_info(fd)->in_sync);
  EXPECT_TRUE(placeholder_info(fd)->folder);
}

}  // namespace
}  // namespace tg::cloudfiles
