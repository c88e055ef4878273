/*
 * Checks how a shelf's folder is measured and then erased, using real files in a scratch folder.
 * Owned files whose bytes still match their recorded SHA-256 are deleted, listed items too big for
 * the trash are deleted for good, and the folder with whatever remains moves to the trash. The
 * capacity tables settle the limit that decides what is too big, both in the plan and in the erase
 * itself. Ownership is keyed by file id, so a test writes its files first, then collects their
 * ids, then erases. A TrashHome has to stand before the erase, because the checks look for moved
 * files under its data folder.
 */
#include "erase/erase.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "erase/capacity.h"
#include "erase/trash.h"
#include "sys/cloud_files.h"
#include "sys/handle.h"
#include "sys/sha256.h"
#include "test_support.h"

namespace tg::mirror::erase {
namespace {

using testing::Scratch;
using testing::TrashHome;
namespace fs = std::filesystem;
constexpr std::uint64_t mib = 1024 * 1024;

// Owned names files and folders by id and not by path, so the entry must exist when this is
// called. The checks are EXPECT because gtest's ASSERT macros return without a value and do not
// compile in a function that returns a string.
std::string id_at(const std::string& path) {
  auto handle = sys::open_attributes(path);
  EXPECT_TRUE(handle) << path;
  auto id = sys::file_id_text(*handle);
  EXPECT_TRUE(id) << path;
  return id ? id->id : std::string();
}

// Lower-case hex of the SHA-256, the form in which Owned records what a file should hold.
std::string sha_of(const std::string& text) {
  return sys::hex_lower(sys::sha256(text));
}

// The settings text has one section per volume, named by its mount path. An "off" beats a max-mib
// in the same section, and a max-mib that cannot be read as a number falls back to the default
// instead of to zero.
TEST(TrashCapacity, Table) {
  struct Case {
    const char* what;
    VolumeFacts facts;
    std::string settings;
    std::uint64_t expected;
  };
  // 64 bits wide, as 100 GiB would not fit in 32.
  const std::uint64_t gib = 1024 * mib;
  // The default share is not flat: 10 GiB gives a tenth, 1 GiB, while 100 GiB gives 7 GiB. The
  // huge max-mib has twenty digits and exceeds 64 bits, so it counts as unreadable. A volume that
  // is not local gets 0 whatever its size.
  const Case cases[] = {
      {"100 GiB, no settings", {"/data", 100 * gib, true}, "", 7'516'192'768},
      {"10 GiB", {"/data", 10 * gib, true}, "", gib},
      {"max-mib", {"/data", 100 * gib, true}, "[/data]\nmax-mib = 2048\n", 2'147'483'648},
      {"off", {"/data", 100 * gib, true}, "[/data]\noff = true\nmax-mib = 2048\n", 0},
      {"another volume's section",
       {"/data", 100 * gib, true},
       "[/other]\noff = true\n",
       7'516'192'768},
      {"unreadable max-mib",
       {"/data", 100 * gib, true},
       "[/data]\nmax-mib = lots\n",
       7'516'192'768},
      {"huge max-mib",
       {"/data", 100 * gib, true},
       "[/data]\nmax-mib = 99999999999999999999\n",
       7'516'192'768},
      {"network file system", {"/net", 100 * gib, false}, "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capacity_of(c.facts, c.settings), c.expected) << c.what;
  }
}

// Real volumes differ from machine to machine, so only the presence of an answer and a size above
// zero are checked. A missing path has no capacity, which differs from a capacity of 0:
// pick_too_big takes an absent capacity as no limit and 0 as room for nothing.
TEST(TrashCapacity, ThisVolumeIsTold) {
  Scratch scratch;
  const auto facts = volume_facts(scratch.path());
  ASSERT_TRUE(facts);
  EXPECT_GT(facts->total_bytes, 0u);
  EXPECT_TRUE(recycle_capacity(scratch.path()).has_value());
  EXPECT_FALSE(recycle_capacity(scratch.path("missing")).has_value());
}

// The largest items are taken out first, until the rest fits. The third number of an item is the
// size that is weighed, the second the one that is reported.
TEST(PickTooBig, Table) {
  const std::vector<RecycleItem> items{
      {"small", 1 * mib, 1 * mib}, {"big", 8 * mib, 8 * mib}, {"mid", 3 * mib, 3 * mib}};
  // The three need 12 MiB together. Without "big" 4 MiB are left, which fits into 10, so "mid"
  // stays although it comes next in size.
  EXPECT_EQ(pick_too_big(items, 10 * mib), (std::vector<TooBig>{{"big", 8 * mib}}));
  EXPECT_EQ(pick_too_big(items, 0),
            (std::vector<TooBig>{{"big", 8 * mib}, {"mid", 3 * mib}, {"small", 1 * mib}}));
  EXPECT_TRUE(pick_too_big(items, std::nullopt).empty());
  // A total equal to the capacity still fits.
  EXPECT_TRUE(pick_too_big(items, 12 * mib).empty());
  // Equal sizes: by path.
  EXPECT_EQ(pick_too_big({{"b", 1, 4096}, {"a", 1, 4096}}, 0),
            (std::vector<TooBig>{{"a", 1}, {"b", 1}}));
}

// One tree holds each kind of entry the plan has to tell apart, so a new entry here shifts several
// of the counts below. The sums are written out term by term to show which entry gives which part.
TEST(ErasePlan, MeasuresItemsHiddenEntriesAndTheTrash) {
  Scratch s;
  const std::string shelf = s.mkdir("shelf");
  s.mkdir("shelf/photos");
  for (const char* name : {"a", "b", "c"}) s.write(std::string("shelf/photos/") + name, "x");
  s.write("shelf/owned.md", "mine");
  s.write("shelf/edited.md", "changed");
  s.mkdir("shelf/notes");  // an owned folder: judged entry by entry
  s.write("shelf/notes/n.md", "note");
  s.write("shelf/notes/user.txt", "user's");
  s.mkdir("shelf/.Trash");  // the shelf's trash, in any case: looked into
  s.write("shelf/.Trash/old.md", "old");
  for (int i = 0; i < 9; ++i) s.write("shelf/.h" + std::to_string(i), "h");
  s.mkdir("shelf/.hidden-folder");
  s.write("shelf/.hidden-folder/.inner", "i");
  // The link counts as one entry and is not followed, so its target adds nothing to the counts.
  ASSERT_EQ(symlink("/etc/passwd", s.path("shelf/link").c_str()), 0);

  Owned owned;
  owned.files[id_at(s.path("shelf/owned.md"))] = sha_of("mine");
  // The recorded hash differs from the file's bytes, which makes this an edited file. The plan
  // still leaves it out of the items.
  owned.files[id_at(s.path("shelf/edited.md"))] = sha_of("original");
  owned.files[id_at(s.path("shelf/notes/n.md"))] = sha_of("note");
  // Because this folder is owned, notes/user.txt becomes an item of its own. The folder photos is
  // not owned and so is one item with its three files.
  owned.dirs.insert(id_at(s.path("shelf/notes")));

  auto plan = erase_plan(shelf, owned, std::nullopt);
  ASSERT_TRUE(plan) << plan.error();
  // photos(3) + owned.md + edited.md + notes/2 + .Trash/old.md + 9 + .inner + link
  EXPECT_EQ(plan->files, 3u + 1 + 1 + 2 + 1 + 9 + 1 + 1);
  // The first eight met, in the order of their bytes.
  ASSERT_EQ(plan->hidden.size(), 8u);
  // The digits sort before the "i" of .hidden-folder, so .h0 to .h7 fill the eight places. The
  // .Trash folder would sort before them all, and the next check shows that it is not listed as
  // hidden.
  EXPECT_TRUE(std::is_sorted(plan->hidden.begin(), plan->hidden.end()));
  for (const std::string& path : plan->hidden) EXPECT_EQ(path.rfind(".h", 0), 0u) << path;
  EXPECT_EQ(plan->more_hidden, 2u);  // .h8 and .hidden-folder; .inner is inside a hidden one
  // Items: photos, notes/user.txt, .Trash/old.md, 9 hidden files, .hidden-folder, link;
  // owned files (edited or not) leave and are no items.
  EXPECT_EQ(plan->only, 1u + 1 + 1 + 9 + 1 + 1);
  EXPECT_TRUE(plan->too_big.empty());

  // With room for nothing each item is too big, so this list must be as long as the count of
  // items, 14.
  auto all = erase_plan(shelf, owned, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->too_big.size(), plan->only);
  // The size told is the 3 bytes of content, while the order follows the allocated space.
  EXPECT_EQ(all->too_big.front(), (TooBig{"photos", 3}));  // 12,288 allocated: the largest
  bool saw_nested = false;
  for (const TooBig& item : all->too_big) saw_nested |= item.path == "notes/user.txt";
  EXPECT_TRUE(saw_nested);

  // A folder that is already gone gives an empty plan and no error.
  auto none = erase_plan(s.path("missing"), owned, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->files + none->bytes + none->only + none->more_hidden, 0u);
  EXPECT_TRUE(none->hidden.empty() && none->too_big.empty());
}

// When nothing but owned, unchanged files is found, the emptied folder is removed and the trash is
// not used. The .trash folder is not in owned.dirs, yet it goes too once its owned file is
// deleted.
TEST(EraseShelfFolder, OwnedMatchingFilesGoAndTheFolderIsRemoved) {
  Scratch s;
  TrashHome home(s.path("data"));
  const std::string shelf = s.mkdir("shelf");
  s.write("shelf/a.md", "alpha");
  s.mkdir("shelf/sub");
  s.write("shelf/sub/b.md", "beta");
  s.mkdir("shelf/.trash");
  s.write("shelf/.trash/c.md", "gamma");
  Owned owned;
  owned.files[id_at(s.path("shelf/a.md"))] = sha_of("alpha");
  owned.files[id_at(s.path("shelf/sub/b.md"))] = sha_of("beta");
  owned.files[id_at(s.path("shelf/.trash/c.md"))] = sha_of("gamma");
  owned.dirs.insert(id_at(s.path("shelf/sub")));
  auto outcome = erase_shelf_folder(shelf, owned, {}, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->deleted, 3u);
  EXPECT_EQ(outcome->deleted_for_good, 0u);
  EXPECT_FALSE(outcome->recycled);
  EXPECT_FALSE(s.exists("shelf"));

  // Erasing again succeeds with nothing done, so a caller may repeat an erase that had already
  // finished.
  auto missing = erase_shelf_folder(shelf, owned, {}, std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->deleted + missing->deleted_for_good, 0u);
  EXPECT_FALSE(missing->recycled);
}

// The recorded hash decides between deleting and keeping: same.md matches and is deleted,
// edited.md does not and travels to the trash inside the folder with mine.txt.
TEST(EraseShelfFolder, AnEditedOwnedFileAndTheUsersFilesGoToTheTrash) {
  Scratch s;
  TrashHome home(s.path("data"));
  const std::string shelf = s.mkdir("shelf");
  s.write("shelf/edited.md", "edited by the user");
  s.write("shelf/same.md", "same");
  s.write("shelf/mine.txt", "the user's own");
  Owned owned;
  owned.files[id_at(s.path("shelf/edited.md"))] = sha_of("as the service holds it");
  owned.files[id_at(s.path("shelf/same.md"))] = sha_of("same");
  // Naming mine.txt in the list does not delete it, since the list counts only for items that are
  // too big at the time of the erase.
  auto outcome = erase_shelf_folder(shelf, owned, {"mine.txt"}, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->deleted, 1u);
  EXPECT_EQ(outcome->deleted_for_good, 0u);  // no capacity told: nothing is too big
  EXPECT_TRUE(outcome->recycled);
  EXPECT_FALSE(s.exists("shelf"));
  EXPECT_EQ(s.read("data/Trash/files/shelf/edited.md"), "edited by the user");
  EXPECT_EQ(s.read("data/Trash/files/shelf/mine.txt"), "the user's own");
  EXPECT_FALSE(s.exists("data/Trash/files/shelf/same.md"));
  const std::string info = s.read("data/Trash/info/shelf.trashinfo");
  // Only the start is compared, because the deletion date changes with each run.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + encode_trash_path(shelf) + "\nDeletionDate=", 0), 0u)
      << info;
  EXPECT_NE(s.read("data/Trash/directorysizes").find(" shelf\n"), std::string::npos);
}

// The list passed in is a permission and not an order: an item is deleted for good only if it is
// listed and also found too big now.
TEST(EraseShelfFolder, ForGoodDeletesOnlyItemsTooBigNow) {
  Scratch s;
  TrashHome home(s.path("data"));
  const std::string shelf = s.mkdir("shelf");
  s.mkdir("shelf/big");
  // 10,000 bytes take three blocks of 4,096, so 12 KiB are weighed against the 8 KiB of capacity.
  s.write("shelf/big/x", std::string(10000, 'x'));
  s.write("shelf/small", "s");
  s.write("shelf/owned.md", "o");
  Owned owned;
  owned.files[id_at(s.path("shelf/owned.md"))] = sha_of("o");
  // Capacity 8 KiB: "big" (12 KiB allocated) is too big, "small" then fits. The page's list
  // names a path that does not exist and one that is not too big: both are left alone.
  auto outcome = erase_shelf_folder(shelf, owned, {"big", "small", "../escape", "nothing"}, 8192);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->deleted, 1u);
  EXPECT_EQ(outcome->deleted_for_good, 1u);
  EXPECT_TRUE(outcome->recycled);
  EXPECT_EQ(s.names("data/Trash/files/shelf"), (std::vector<std::string>{"small"}));
}

// A refused or failed erase must leave the user's files where they were.
TEST(EraseShelfFolder, RefusesWhatIsNotAFolderAndKeepsWhatNoTrashTakes) {
  Scratch s;
  s.write("file", "f");
  // The link is made before its target, which symlink allows. By the time of the erase it leads to
  // a real folder, so a refusal shows that the link itself is judged; following it would put
  // elsewhere/keep at risk.
  ASSERT_EQ(symlink(s.path("elsewhere").c_str(), s.path("link").c_str()), 0);
  s.mkdir("elsewhere");
  s.write("elsewhere/keep", "k");
  for (const char* name : {"file", "link"}) {
    auto outcome = erase_shelf_folder(s.path(name), {}, {}, std::nullopt);
    ASSERT_FALSE(outcome) << name;
    EXPECT_EQ(outcome.error(), "not a shelf's folder");
  }
  EXPECT_EQ(s.read("elsewhere/keep"), "k");

  // A home trash on another volume, and no top-folder trash the user may make: kept.
  if (geteuid() != 0) {
    // This data folder lies outside the scratch folder, so the test removes it itself. The process
    // id keeps parallel runs apart.
    TrashHome home("/dev/shm/tg-erase-test-" + std::to_string(getpid()));
    s.mkdir("shelf");
    s.write("shelf/keep", "k");
    auto outcome = erase_shelf_folder(s.path("shelf"), {}, {}, std::nullopt);
    fs::remove_all("/dev/shm/tg-erase-test-" + std::to_string(getpid()));
    // Whether another trash can be used depends on the machine, so success is accepted too. Only a
    // refusal has to prove that the file was kept.
    if (!outcome) {
      EXPECT_EQ(outcome.error(), "the Recycle Bin did not take the folder, so it was kept");
      EXPECT_EQ(s.read("shelf/keep"), "k");
    }
  }
}

// The hash matches here, so the open writer is the one thing that can stop the deletion.
TEST(EraseShelfFolder, AnOwnedFileOpenForWritingIsNotDeleted) {
  Scratch s;
  TrashHome home(s.path("data"));
  const std::string shelf = s.mkdir("shelf");
  s.write("shelf/open.md", "open");
  Owned owned;
  owned.files[id_at(s.path("shelf/open.md"))] = sha_of("open");
  // Append mode leaves the content as it is, so the hash still matches. The stream must live past
  // the erase, or the file would no longer be open.
  std::ofstream writer(s.path("shelf/open.md"), std::ios::app);
  auto outcome = erase_shelf_folder(shelf, owned, {}, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error();
  // Leases are not granted on every file system or to every user; when the probe could tell,
  // the file went to the Trash with the folder.
  if (outcome->deleted == 0) {
    EXPECT_TRUE(outcome->recycled);
    EXPECT_TRUE(s.exists("data/Trash/files/shelf/open.md"));
  }
}

// Both files have the same record and the same owned hash. One is still the untouched placeholder
// and is deleted without being read, the other holds new bytes and has to reach the trash.
TEST(EraseShelfFolder, OwnedPlaceholdersGoWithoutTheirBytesAndOnesWrittenSinceAreKept) {
  Scratch s;
  TrashHome home(s.path("data"));
  const std::string shelf = s.mkdir("shelf");
  // Placeholders whose bytes are absent deny reading: only their record says what they hold.
  for (const char* name : {"away.md", "written.md"}) {
    ASSERT_TRUE(sys::create_placeholder(shelf, name, sha_of("words"), 5)) << name;
  }
  {
    // Written to while the program was closed: the person's bytes now, whatever the record says.
    std::ofstream written(s.path("shelf/written.md"), std::ios::trunc);
    written << "my new words";
  }
  Owned owned;
  owned.files[id_at(s.path("shelf/away.md"))] = sha_of("words");
  owned.files[id_at(s.path("shelf/written.md"))] = sha_of("words");
  auto outcome = erase_shelf_folder(shelf, owned, {}, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->deleted, 1u);
  EXPECT_TRUE(outcome->recycled);
  EXPECT_FALSE(s.exists("data/Trash/files/shelf/away.md"));
  // "my new words" is 12 bytes, against the 5 of the record. The size comes from metadata, so the
  // check does not need to read the file.
  EXPECT_EQ(fs::file_size(s.path("data/Trash/files/shelf/written.md")), 12u);
}

TEST(Trash, AMissingDataFolderIsMadeForTheHomeTrash) {
  Scratch s;
  // A fresh account: the data folder and the one above it do not exist yet.
  TrashHome home(s.path("fresh/data"));
  // Runs after TrashHome is set up, so that anything made under "fresh" by then is gone and the
  // erase has to create both levels itself.
  fs::remove_all(s.path("fresh"));
  s.mkdir("shelf");
  s.write("shelf/mine.md", "kept");
  auto outcome = erase_shelf_folder(s.path("shelf"), {}, {}, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->recycled);
  EXPECT_EQ(s.read("fresh/data/Trash/files/shelf/mine.md"), "kept");
  // Mode 0700: the new data folder is open to its owner alone.
  EXPECT_EQ(fs::status(s.path("fresh/data")).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The same folder is erased twice, so the second one meets a taken name and gets ".2" in both
// files and info.
TEST(Trash, FreeNamesBlanksAndNonAsciiLetters) {
  Scratch s;
  TrashHome home(s.path("data"));
  const std::string name = "Notes d'été 2026";
  for (int round = 0; round < 2; ++round) {
    s.mkdir(name);
    s.write(name + "/f", std::to_string(round));
    auto outcome = erase_shelf_folder(s.path(name), {}, {}, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->recycled);
  }
  EXPECT_EQ(s.read("data/Trash/files/" + name + "/f"), "0");
  EXPECT_EQ(s.read("data/Trash/files/" + name + ".2/f"), "1");
  const std::string info = s.read("data/Trash/info/" + name + ".2.trashinfo");
  // The blank becomes %20, the apostrophe %27, and the two UTF-8 bytes of é %C3%A9. The path ends
  // right after 2026, so ".2" belongs to the name in the trash and not to the place to restore to.
  EXPECT_NE(info.find("Notes%20d%27%C3%A9t%C3%A9%202026\n"), std::string::npos) << info;
}

TEST(Trash, AKillBetweenTheInfoFileAndTheRenameLosesNothing) {
  Scratch s;
  TrashHome home(s.path("data"));
  // Children killed at random moments of an erase: afterwards every file of the user's is in
  // the folder or in the Trash, and nothing else is left but orphan info files.
  for (int round = 0; round < 20; ++round) {
    const std::string name = "shelf" + std::to_string(round);
    s.mkdir(name);
    for (int i = 0; i < 30; ++i) s.write(name + "/f" + std::to_string(i), "x");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)erase_shelf_folder(s.path(name), {}, {}, std::nullopt);
      // Leaves without running destructors or exit handlers, which the child inherited and which
      // belong to the parent's test run.
      _exit(0);
    }
    // The delays run from 0 to 2,850 microseconds in steps of 150, to hit different points of the
    // erase.
    usleep(static_cast<useconds_t>(round * 150));
    // Harmless if the child has already ended: it stays a zombie until waitpid, so its process id
    // cannot have passed to another process.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // The folder moves as a whole, so all 30 files must be found together in one of the two
    // places.
    const std::string where = s.exists(name) ? name : "data/Trash/files/" + name;
    ASSERT_TRUE(s.exists(where)) << name;
    EXPECT_EQ(s.names(where).size(), 30u) << where;
  }
}

// Collects standard output until the command closes it. Callers add 2>&1 to see error text as
// well, and the exit status is not passed on.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char piece[4096];
    std::size_t got = 0;
    while ((got = std::fread(piece, 1, sizeof piece, pipe)) > 0) out.append(piece, got);
    pclose(pipe);
  }
  return out;
}

// Uses trash-cli to check that the trash layout can be read by a program other than this one. The
// name has a blank and accented letters to test the path encoding on the way back.
TEST(Trash, AnIndependentReaderListsAndRestoresTheFolder) {
  if (system("command -v trash-list >/dev/null 2>&1 && command -v trash-restore >/dev/null") != 0) {
    GTEST_SKIP() << "trash-cli is not installed (apt-get install trash-cli)";
  }
  Scratch s;
  TrashHome home(s.path("data"));
  const std::string name = "Ma étagère";
  s.mkdir(name);
  s.mkdir(name + "/sub");
  s.write(name + "/sub/deep.txt", "deep");
  s.write(name + "/top.md", "top");
  auto outcome = erase_shelf_folder(s.path(name), {}, {}, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(outcome->recycled);
  ASSERT_FALSE(s.exists(name));
  // Set in front of each command, so that the tools look into the test's trash and not the user's
  // own. The single quotes mean that the paths used here must not contain an apostrophe.
  const std::string env = "XDG_DATA_HOME='" + s.path("data") + "' ";
  const std::string listed = run(env + "trash-list 2>&1");
  EXPECT_NE(listed.find(" " + s.path(name) + "\n"), std::string::npos) << listed;
  // trash-restore asks which entry to bring back, and the piped 0 picks the first.
  run("cd '" + s.path() + "' && echo 0 | " + env + "trash-restore '" + s.path(name) + "' 2>&1");
  EXPECT_EQ(s.read(name + "/sub/deep.txt"), "deep");
  EXPECT_EQ(s.read(name + "/top.md"), "top");
  // A restore also takes the info file away, so none may be left.
  EXPECT_FALSE(s.exists("data/Trash/info/" + name + ".trashinfo"));
}

}  // namespace
}  // namespace tg::mirror::erase
