/*
 * Checks how a ShelfFolder is opened and how it decides which places belong to it. Opening
 * compares the shelf folder with its staging folder and refuses pairs that cannot work together,
 * each with a fixed message that the tests compare word for word. On an opened shelf, the
 * remaining tests cover the tags it hands out, the turning of a parent and a name into a path, and
 * the checks that tell whether a path lies inside the shelf or its trash. Some tests use /dev/shm
 * as a second file system and leave that part out where it is not writable.
 */
#include "staging/shelf_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "staging_support.h"

namespace tg::mirror::staging {
namespace {

using sys::DiskRefusal;
using testing::AsDesktopUser;
using testing::Scratch;
using testing::ShelfFixture;

// Both paths are taken below the scratch folder. A successful open gives "opened", and the shelf
// is closed again on return, so calls do not affect each other.
std::string open_error(const Scratch& scratch, const std::string& folder,
                       const std::string& staging, const std::string& id = "Shelf1") {
  auto opened = ShelfFolder::open(scratch.path(folder), scratch.path(staging), id, false);
  return opened.ok() ? "opened" : opened.error();
}

TEST(ShelfFolderOpen, Refusals) {
  Scratch scratch;
  scratch.mkdir("root/.staging");
  scratch.mkdir("root/Notes/inner");
  scratch.write("root/file.md", "f");
  EXPECT_EQ(open_error(scratch, "root/Notes", "root/.staging"), "opened");
  // Refused are the empty id, "tmp" in any mix of case, and an id with a hyphen.
  for (const char* id : {"", "tmp", "TMP", "tMp", "a-b"}) {
    EXPECT_EQ(open_error(scratch, "root/Notes", "root/.staging", id), "not a shelf's id") << id;
  }
  // The shelf folder itself counts as inside, as does a folder below it.
  EXPECT_EQ(open_error(scratch, "root/Notes", "root/Notes"),
            "staging is inside the shelf's folder");
  EXPECT_EQ(open_error(scratch, "root/Notes", "root/Notes/inner"),
            "staging is inside the shelf's folder");
  // The system's text is followed by a Windows-style code: a missing path ends in 2, a path that
  // is not a directory in 3. The prefix tells which of the two folders was at fault.
  EXPECT_EQ(open_error(scratch, "root/Missing", "root/.staging"),
            "shelf folder: No such file or directory (0x80070002)");
  EXPECT_EQ(open_error(scratch, "root/file.md", "root/.staging"),
            "shelf folder: Not a directory (0x80070003)");
  EXPECT_EQ(open_error(scratch, "root/Notes", "root/none"),
            "staging folder: No such file or directory (0x80070002)");
  EXPECT_EQ(open_error(scratch, "root/Notes", "root/file.md"),
            "staging folder: Not a directory (0x80070003)");
  // Staging reached through a link into the shelf is still inside it.
  ASSERT_EQ(symlink(scratch.path("root/Notes/inner").c_str(), scratch.path("root/st").c_str()), 0);
  // The text "root/st" does not begin with "root/Notes", so this passes only if the link is
  // resolved before the two are compared.
  EXPECT_EQ(open_error(scratch, "root/Notes", "root/st"), "staging is inside the shelf's folder");
  if (access("/dev/shm", W_OK) == 0) {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char temp[] = "/dev/shm/tg-staging.XXXXXX";
    ASSERT_NE(mkdtemp(temp), nullptr);
    auto other = ShelfFolder::open(scratch.path("root/Notes"), temp, "Shelf1", false);
    // Removed before the assertions, so that a failing one does not leave the folder behind.
    rmdir(temp);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), "staging is on another volume: a move into it would be a copy");
  }
}

TEST(ShelfFolderOpen, AFileSystemWithoutIdsIsRefused) {
  if (access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no tmpfs at /dev/shm";
  char temp[] = "/dev/shm/tg-shelf.XXXXXX";
  ASSERT_NE(mkdtemp(temp), nullptr);
  const std::string root = temp;
  mkdir((root + "/Notes").c_str(), 0700);
  mkdir((root + "/.staging").c_str(), 0700);
  // Shelf and staging are on the same tmpfs here, so the refusal cannot come from the check for
  // another volume.
  auto opened = ShelfFolder::open(root + "/Notes", root + "/.staging", "Shelf1", false);
  rmdir((root + "/Notes").c_str());
  rmdir((root + "/.staging").c_str());
  rmdir(temp);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "the shelf's folder is on tmpfs, which does not keep file ids");
}

TEST(ShelfFolderTags, FreshAndDifferentBetweenOpens) {
  ShelfFixture a;
  ShelfFixture b;
  ASSERT_TRUE(a.shelf && b.shelf);
  const std::string first = a.shelf->next_tag();
  // A tag is 16 characters that stay the same for one open shelf, followed by a counter that
  // starts at 0. The counter runs through 0 to 9 and then a, which makes the eleventh tag end in
  // "a".
  EXPECT_EQ(first.size(), 17u);
  EXPECT_EQ(first.back(), '0');
  std::set<std::string> seen{first};
  for (int i = 1; i < 1000; ++i) seen.insert(a.shelf->next_tag());
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_TRUE(seen.contains(first.substr(0, 16) + "a"));  // the eleventh
  // Another opened shelf must have another prefix, or the two could hand out equal tags.
  EXPECT_NE(b.shelf->next_tag().substr(0, 16), first.substr(0, 16));
}

TEST(ShelfFolderPlaces, ResolvingPlaces) {
  AsDesktopUser user;
  ShelfFixture f;
  ASSERT_TRUE(f.shelf);
  f.scratch.mkdir("root/Notes/sub");
  f.scratch.mkdir("root/Notes/.git/x");
  f.scratch.mkdir("root/.staging/inner");
  f.scratch.write("root/Notes/file.md", "f");
  const std::string sub = f.id("root/Notes/sub");
  // A desktop user's search stays in the shelf folder; where the folder was last seen is known
  // from the scan, which is how a staging folder's id would be found.
  const std::string in_staging = f.id("root/.staging/inner");
  // Without this the staging folder's id would not be found, and its row would not reach the
  // answer `outside`.
  f.shelf->remember(in_staging, f.scratch.path("root/.staging/inner"));
  const std::string base = f.shelf->folder_final();
  // The order of the rows matters: "trash while checking" expects that no trash exists yet, and
  // the last row is the one that creates it. The rows before it that allow making the trash are
  // refused for their names and must not create it either.
  const struct {
    const char* row;
    Place place;
    bool make_trash;
    std::variant<std::string, DiskRefusal> expected;
  } rows[] = {
      {"root", {"@root", "a.md"}, false, base + "/a.md"},
      {".TRASH under root", {"@root", ".TRASH"}, true, DiskRefusal::invalid_name},
      {"a dot name", {"@root", ".a"}, true, DiskRefusal::invalid_name},
      {"a slash", {"@root", "a/b"}, true, DiskRefusal::invalid_name},
      {"trash while checking", {"@trash", "a.md"}, false, DiskRefusal::no_parent},
      {"a folder by id", {sub, "n.md"}, false, base + "/sub/n.md"},
      {"an id in upper case",
       {[&] {
          // Ids are accepted in either case, and the answer still has the folder's name as it is
          // on disk. The rows after it show that exactly 32 hexadecimal digits are needed.
          std::string upper = sub;
          for (char& c : upper) c = static_cast<char>(std::toupper(c));
          return upper;
        }(),
        "n.md"},
       false,
       base + "/sub/n.md"},
      {"31 digits", {sub.substr(1), "n.md"}, false, DiskRefusal::no_parent},
      {"33 digits", {sub + "0", "n.md"}, false, DiskRefusal::no_parent},
      {"not hexadecimal", {std::string(32, 'g'), "n.md"}, false, DiskRefusal::no_parent},
      {"@ROOT", {"@ROOT", "n.md"}, false, DiskRefusal::no_parent},
      {"a folder in staging", {in_staging, "n.md"}, false, DiskRefusal::outside},
      {"inside a dot folder", {f.id("root/Notes/.git/x"), "n.md"}, false, DiskRefusal::outside},
      {"trash when applying", {"@trash", "a.md"}, true, base + "/.trash/a.md"},
  };
  for (const auto& row : rows) {
    Step<std::string> resolved = f.shelf->resolve_place(row.place, row.make_trash);
    // A string in the row means success with that path, a DiskRefusal means failure with that
    // reason. The ASSERTs come first because the result may be read only on the side that holds.
    if (const auto* path = std::get_if<std::string>(&row.expected)) {
      ASSERT_TRUE(resolved.ok()) << row.row << ": " << sys::refusal_word(resolved.error());
      EXPECT_EQ(*resolved, *path) << row.row;
    } else {
      ASSERT_FALSE(resolved.ok()) << row.row << ": " << *resolved;
      EXPECT_EQ(resolved.error(), std::get<DiskRefusal>(row.expected)) << row.row;
    }
  }
  EXPECT_TRUE(f.scratch.exists("root/Notes/.trash"));
  const std::string trash_id = f.id("root/Notes/.trash");
  // Once it exists, the trash can also be named by its own id, even when making it is not allowed.
  EXPECT_TRUE(f.shelf->resolve_place({trash_id, "x.md"}, false).ok());
}

TEST(ShelfFolderPlaces, CheckInside) {
  ShelfFixture f;
  ASSERT_TRUE(f.shelf);
  const std::string base = f.shelf->folder_final();
  EXPECT_TRUE(f.shelf->check_inside(base));
  EXPECT_TRUE(f.shelf->check_inside(base + "/a/b.md"));
  // The trash directly under the shelf is inside, whatever its case. One further down is refused
  // like other dot folders, as the next line shows.
  EXPECT_TRUE(f.shelf->check_inside(base + "/.Trash/old.md"));
  EXPECT_FALSE(f.shelf->check_inside(base + "/a/.trash/x"));
  EXPECT_FALSE(f.shelf->check_inside(base + "/.git/x"));
  // A neighbour whose name merely begins with the shelf folder's name, so comparing the beginning
  // of the text without a slash would wrongly accept it.
  EXPECT_FALSE(f.shelf->check_inside(base + "x/a.md"));
  EXPECT_FALSE(f.shelf->check_inside(f.shelf->staging_final() + "/a.md"));
  EXPECT_TRUE(f.shelf->in_trash(base + "/.trash/a.md"));
  // The trash folder is not in the trash; only what lies below it is.
  EXPECT_FALSE(f.shelf->in_trash(base + "/.trash"));
  EXPECT_FALSE(f.shelf->in_trash(base + "/a.md"));
}

}  // namespace
}  // namespace tg::mirror::staging
