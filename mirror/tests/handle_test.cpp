/*
 * Checks how entries on disk are opened, identified and described, and how system errors turn into
 * the refusal words. Most tests make real entries in a scratch folder, take their id text, and
 * then open them again by path or by id and compare. Opening by id also needs a handle to a hint
 * folder, and may be given a remembered path. Failures that real files would not produce reliably
 * are scripted, and a script works only while its scoped hook is alive.
 */
#include "sys/handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "sys/entry_ops.h"
#include "test_support.h"

namespace tg::mirror::sys {
namespace {

using faults::Call;
using testing::FaultScript;
using testing::Scratch;

// Failures are recorded and answered with an empty string, so a caller goes on and its own
// comparison fails as well.
std::string id_of(const std::string& path) {
  SysResult<Handle> handle = open_attributes(path);
  EXPECT_TRUE(handle.ok()) << path;
  if (!handle) return {};
  SysResult<FileIdText> id = file_id_text(*handle);
  EXPECT_TRUE(id.ok()) << id.error().message();
  return id.ok() ? id->id : std::string{};
}

// A successful open answers `changed`, a word no caller here expects, so an open that should have
// been refused fails the comparison.
DiskRefusal open_refusal(const std::string& path, OpenMode mode) {
  SysResult<Handle> handle = open_entry(path, mode);
  return handle.ok() ? DiskRefusal::changed : disk_refusal_of(handle.error());
}

TEST(EntryId, TextRoundTripsAndRefusesOtherShapes) {
  // The text is the two 64-bit numbers in order, each padded to 16 hex digits: the first gives
  // 0000080300000007 and the second 00000000000abcde. Parsing takes capital digits too, though the
  // text is written in lowercase.
  const EntryId id{0x0000080300000007ull, 0x00000000000abcdeull};
  EXPECT_EQ(id.text(), "000008030000000700000000000abcde");
  EXPECT_EQ(EntryId::parse(id.text()), id);
  EXPECT_EQ(EntryId::parse("000008030000000700000000000ABCDE"), id);
  // In order: empty, 31 digits, 33 digits, a letter that is not hex, and a 0x prefix within the
  // right length of 32.
  for (const char* bad :
       {"", "000008030000000700000000000abcd", "000008030000000700000000000abcdef",
        "000008030000000700000000000abcdg", "0x0008030000000700000000000abcde"}) {
    EXPECT_FALSE(EntryId::parse(bad).has_value()) << bad;
  }
}

TEST(EntryId, StableForAnEntryAndDistinctBetweenEntries) {
  Scratch scratch;
  const std::string a = scratch.write("a.md", "a");
  const std::string b = scratch.write("b.md", "b");
  const std::string folder = scratch.mkdir("sub");
  ASSERT_EQ(link(a.c_str(), scratch.path("hard.md").c_str()), 0);
  ASSERT_EQ(symlink("a.md", scratch.path("soft").c_str()), 0);

  const std::string id_a = id_of(a);
  ASSERT_EQ(id_a.size(), 32u);
  EXPECT_EQ(id_a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id_of(a), id_a);
  EXPECT_EQ(id_of(scratch.path("hard.md")), id_a);  // one file, two names
  EXPECT_NE(id_of(b), id_a);
  EXPECT_NE(id_of(folder), id_a);
  EXPECT_NE(id_of(scratch.path("soft")), id_a);  // the link itself, not what it names

  // Reading with a real descriptor gives what the attribute-only open gives.
  SysResult<Handle> reading = open_entry(a, OpenMode::read_file);
  ASSERT_TRUE(reading.ok());
  EXPECT_EQ(file_id_text(*reading)->id, id_a);
}

TEST(OpenEntry, ErrorsMapToTheirWords) {
  Scratch scratch;
  const std::string file = scratch.write("f.md", "x");
  const std::string folder = scratch.mkdir("d");
  // `moved` means the last name is missing from a folder that exists; `no_parent` means the folder
  // above it is missing or is really a file. The last row gives its length of 3 because the string
  // would otherwise end at the zero byte.
  const struct {
    std::string path;
    OpenMode mode;
    DiskRefusal word;
  } rows[] = {
      {scratch.path("missing.md"), OpenMode::attributes, DiskRefusal::moved},
      {scratch.path("nowhere/missing.md"), OpenMode::attributes, DiskRefusal::no_parent},
      {file + "/inside", OpenMode::read_file, DiskRefusal::no_parent},
      {folder, OpenMode::read_file, DiskRefusal::busy},  // a folder is not a file
      {scratch.path("missing.md"), OpenMode::read_contents, DiskRefusal::moved},
      {scratch.path("nowhere/missing.md"), OpenMode::read_contents, DiskRefusal::no_parent},
      {file + "/inside", OpenMode::read_contents, DiskRefusal::no_parent},
      {folder, OpenMode::read_contents, DiskRefusal::busy},
      {file, OpenMode::create_new, DiskRefusal::exists},
      {folder, OpenMode::create_new, DiskRefusal::exists},
      {file, OpenMode::folder, DiskRefusal::failed},
      {scratch.path("..."), OpenMode::attributes, DiskRefusal::moved},
      {std::string("a\0b", 3), OpenMode::attributes, DiskRefusal::invalid_name},
  };
  for (const auto& row : rows) EXPECT_EQ(open_refusal(row.path, row.mode), row.word) << row.path;
}

TEST(OpenEntry, FaultsRootNeverMeets) {
  Scratch scratch;
  const std::string file = scratch.write("locked.md", "x");
  FaultScript script;
  // Root passes ordinary permission checks, so a refusal set up through file modes would not show
  // in a run as root; both errors are scripted by file name instead.
  script.on({Call::open, "locked.md", EACCES}).on({Call::open, "held.md", EBUSY});
  faults::ScopedHook hook(script);
  EXPECT_EQ(open_refusal(file, OpenMode::read_file), DiskRefusal::busy);
  SysResult<Handle> held = open_entry(scratch.write("held.md", "y"), OpenMode::read_file);
  ASSERT_FALSE(held.ok());
  // The system's EBUSY is carried as the Windows sharing violation, and the message joins the
  // system's words with that code, 32 or 0x20, written as 0x80070020.
  EXPECT_TRUE(held.error().is(win32::sharing_violation));
  EXPECT_EQ(held.error().message(), "Device or resource busy (0x80070020)");
}

// Which way open_by_id finds an entry: the remembered path, the kernel's inode lookup, or a
// search of the hint folder (what a desktop user without the kernel's permission gets).
enum class Route { remembered, kernel, search };

// Runs the same test once for each route, so all three must agree on what counts as the same
// entry.
class OpenById : public ::testing::TestWithParam<Route> {};

SysResult<Handle> open_id(Route route, const Handle& hint, const std::string& id,
                          const std::string& guess) {
  FaultScript script;
  // The refused kernel lookup forces the other two routes. With a guess the remembered path can
  // answer, and without one only the search is left; the kernel route gets neither the fault nor a
  // guess.
  if (route != Route::kernel) script.on({Call::open_by_id, "", EPERM});
  faults::ScopedHook hook(script);
  return open_by_id(hint, id, OpenMode::attributes,
                    route == Route::remembered ? guess : std::string{});
}

TEST_P(OpenById, FindsTheEntryAndNeverARecreatedOne) {
  Scratch scratch;
  SysResult<Handle> hint = open_entry(scratch.path(), OpenMode::folder);
  ASSERT_TRUE(hint.ok());
  SysResult<VolumeInfo> volume = volume_info(*hint);
  ASSERT_TRUE(volume.ok());
  // An inode number can be given out again after a delete, and only its generation tells the old
  // file from the new one. A volume without generations cannot pass the second half of this test.
  if (!volume->generation_ids) {
    GTEST_SKIP() << volume->file_system << " keeps no inode generations at " << scratch.path();
  }

  // Two folders deep, so the search has to go below the hint folder.
  const std::string path = scratch.write("deep/er/note.md", "first");
  const std::string old_id = id_of(path);
  SysResult<Handle> found = open_id(GetParam(), *hint, old_id, path);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*final_path(*found), path);

  // Delete it and make files until one gets the freed inode number (ext4 hands it out at once).
  const ino_t old_inode = found->inode();
  // An open handle would keep the deleted file's inode in use, and its number could then not be
  // given out again. The number is saved above, before the handle goes.
  found = Handle();
  ASSERT_EQ(unlink(path.c_str()), 0);
  bool reused = false;
  for (int i = 0; i < 50 && !reused; ++i) {
    const std::string again = scratch.write("deep/er/new" + std::to_string(i) + ".md", "second");
    reused = open_attributes(again)->inode() == old_inode;
    if (reused) {
      // Puts the new file at the old path, so both path and inode number match the old entry and
      // only the generation differs.
      ASSERT_EQ(rename(again.c_str(), path.c_str()), 0);
    }
  }
  // Runs even if no file got the old number; the deleted entry must not be found in that case
  // either.
  SysResult<Handle> stale = open_id(GetParam(), *hint, old_id, path);
  ASSERT_FALSE(stale.ok()) << "the old id opened " << *final_path(*stale)
                           << (reused ? " (the inode number was reused)" : "");
  EXPECT_TRUE(stale.error().is(win32::file_not_found));
}

INSTANTIATE_TEST_SUITE_P(Routes, OpenById,
                         ::testing::Values(Route::remembered, Route::kernel, Route::search));

TEST(OpenById, OtherShapesAndVolumesAreNotFound) {
  Scratch scratch;
  SysResult<Handle> hint = open_entry(scratch.path(), OpenMode::folder);
  ASSERT_TRUE(hint.ok());
  const std::string id = id_of(scratch.write("a.md", "a"));
  std::string other_volume = id;
  // Changing the first digit keeps the id well formed but makes it name another volume. It must be
  // refused just like the three malformed texts.
  other_volume[0] = other_volume[0] == 'f' ? '0' : 'f';
  for (const std::string& text : {id.substr(1), id + "0", std::string(32, 'z'), other_volume}) {
    SysResult<Handle> opened = open_by_id(*hint, text, OpenMode::attributes);
    ASSERT_FALSE(opened.ok()) << text;
    EXPECT_EQ(disk_refusal_of(opened.error()), DiskRefusal::moved) << text;
  }
}

// Ids never need read access: a desktop user's file of mode 0200, or a folder it may enter but
// not list, still has its id (root reads everything anyway; the run as a desktop user is the
// one that tells).
TEST(EntryId, ReadableWithoutReadAccess) {
  Scratch scratch;
  const std::string file = scratch.write("write-only.md", "w");
  const std::string folder = scratch.mkdir("enter-only");
  // Both ids are taken while the modes are still normal, to have something to compare with
  // afterwards.
  const std::string file_id = id_of(file);
  const std::string folder_id = id_of(folder);
  ASSERT_EQ(chmod(file.c_str(), 0200), 0);
  // Mode 0300 lets the owner enter the folder and write in it, but not list it.
  ASSERT_EQ(chmod(folder.c_str(), 0300), 0);
  EXPECT_EQ(id_of(file), file_id);
  EXPECT_EQ(id_of(folder), folder_id);
  // Lets the folder be listed again by whatever walks the scratch tree later.
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
}

// The search a desktop user's lookup falls back on keeps folders as names, not descriptors: a
// wide tree under the usual descriptor limit still finds every entry.
TEST(OpenById, SearchesAWideTreeUnderADescriptorLimit) {
  Scratch scratch;
  SysResult<Handle> hint = open_entry(scratch.path(), OpenMode::folder);
  ASSERT_TRUE(hint.ok());
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) {
    const std::string folder = "wide/d" + std::to_string(i);
    // One folder in a hundred gets a note (d99, d199, up to d1999), which gives 20 ids to find
    // among 2000 folders.
    if (i % 100 == 99) {
      ids.push_back(id_of(scratch.write(folder + "/deep/n.md", "n")));
    } else {
      scratch.mkdir(folder);
    }
  }
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges, and a limit
  // already below 1024 stays as it is. Holding one descriptor for each of the 2000 folders would
  // go past it.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  FaultScript script;
  // With the kernel lookup refused and no path remembered, each id has to be found by the search.
  script.on({Call::open_by_id, "", EPERM});
  int found = 0;
  {
    faults::ScopedHook hook(script);
    for (const std::string& id : ids) {
      SysResult<Handle> opened = open_by_id(*hint, id, OpenMode::attributes);
      // An ASSERT here would leave the test before the limit is put back, and later tests in the
      // process would run under the lowered one.
      EXPECT_TRUE(opened.ok()) << id << ": " << (opened.ok() ? "" : opened.error().message());
      found += opened.ok() ? 1 : 0;
    }
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(found, static_cast<int>(ids.size()));
}

// An entry may sit in a folder the search could not open; that is never "not found", which the
// page reads as moved.
TEST(OpenById, AFolderThatCannotBeSearchedIsNotNotFound) {
  Scratch scratch;
  SysResult<Handle> hint = open_entry(scratch.path(), OpenMode::folder);
  ASSERT_TRUE(hint.ok());
  // The id is taken before the hook exists, so the scripted refusal of `locked` cannot get in its
  // way.
  const std::string id = id_of(scratch.write("a/locked/n.md", "n"));
  FaultScript script;
  script.on({Call::open_by_id, "", EPERM}).on({Call::open, "locked", EACCES});
  faults::ScopedHook hook(script);
  SysResult<Handle> opened = open_by_id(*hint, id, OpenMode::attributes);
  ASSERT_FALSE(opened.ok());
  EXPECT_FALSE(opened.error().is(win32::file_not_found));
  EXPECT_TRUE(opened.error().is(win32::access_denied)) << opened.error().message();
}

// The runs as a desktop user (see as_desktop_user.sh) must really lack root's routes.
TEST(DesktopUser, RunsWithoutTheKernelsSearchPermission) {
  if (std::getenv("TG_MIRROR_DESKTOP_RUN") == nullptr) GTEST_SKIP() << "not the desktop-user run";
  EXPECT_NE(geteuid(), 0u);
  std::ifstream status("/proc/self/status");
  std::string line;
  // Starting with every bit set makes the test fail, not pass, if the capability line is never
  // found.
  unsigned long long effective = ~0ull;
  while (std::getline(status, line)) {
    // The number after the seven characters of the label is hexadecimal, and stoull skips the
    // white space before it.
    if (line.rfind("CapEff:", 0) == 0) effective = std::stoull(line.substr(7), nullptr, 16);
  }
  // Capability number 2 is CAP_DAC_READ_SEARCH, which Linux asks for when a file is opened by its
  // kernel handle. Its bit in the mask has the value 4.
  constexpr unsigned long long dac_read_search = 1ull << 2;
  EXPECT_EQ(effective & dac_read_search, 0u);
}

TEST(FinalPath, FollowsRenamesAndRefusesDeletedEntries) {
  Scratch scratch;
  const std::string file = scratch.write("box/n.md", "n");
  SysResult<Handle> handle = open_attributes(file);
  ASSERT_TRUE(handle.ok());
  // Renames the folder above the file while the handle is open; the path must come from the
  // entry's present place, not from the text it was opened with.
  ASSERT_EQ(rename(scratch.path("box").c_str(), scratch.path("crate").c_str()), 0);
  EXPECT_EQ(*final_path(*handle), scratch.path("crate/n.md"));
  ASSERT_EQ(unlink(scratch.path("crate/n.md").c_str()), 0);
  // Uses a handle opened for reading, so a deleted file that is still held open must also answer
  // that it is not found.
  SysResult<Handle> reading = open_entry(scratch.write("r.md", "r"), OpenMode::read_file);
  ASSERT_EQ(unlink(scratch.path("r.md").c_str()), 0);
  EXPECT_TRUE(final_path(*reading).error().is(win32::file_not_found));
}

TEST(Volume, FactsOfTheScratchVolume) {
  Scratch scratch;
  SysResult<Handle> folder = open_attributes(scratch.path());
  ASSERT_TRUE(folder.ok());
  SysResult<VolumeInfo> info = volume_info(*folder);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->file_system.empty());
  // The serial reached through an entry's id must equal the one the volume reports.
  EXPECT_EQ(info->serial, EntryId::parse(id_of(scratch.path()))->volume_serial());
  SysResult<VolumeSpace> space = volume_space(*folder);
  ASSERT_TRUE(space.ok());
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->free_bytes, space->total_bytes);
}

TEST(StatEntry, ReadOnlyIsNoWriteBit) {
  Scratch scratch;
  const std::string file = scratch.write("r.md", "abc");
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  SysResult<EntryStat> st = stat_entry(*open_attributes(file));
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->read_only);
  EXPECT_TRUE(st->is_file);
  EXPECT_EQ(st->size, 3u);
  // Leaves write permission to the group alone (0420). The entry is then not read-only, so the
  // flag looks at every write bit, not just the owner's.
  ASSERT_EQ(chmod(file.c_str(), 0400 | 0020), 0);
  EXPECT_FALSE(stat_entry(*open_attributes(file))->read_only);
}

}  // namespace
}  // namespace tg::mirror::sys
