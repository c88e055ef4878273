/*
 * Exercises renaming, deleting, listing and locking of entries through open handles, on a scratch
 * directory. A handle stands for the entry that was examined, so the central rule is that an
 * operation must refuse when the name has come to belong to something else, and must leave that
 * other entry where it was. FaultScript injects errors or runs code just before a chosen system
 * call, which lets a test swap a file at the critical moment or end a child process halfway
 * through a delete.
 */
#include "sys/entry_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "test_support.h"

namespace tg::mirror::sys {
namespace {

using faults::Call;
using testing::FaultScript;
using testing::Scratch;
using Names = std::vector<std::string>;

// On failure it records the error and returns an empty handle, so the test goes on and reports
// what follows as well.
Handle must_open(const std::string& path, OpenMode mode = OpenMode::attributes) {
  SysResult<Handle> handle = open_entry(path, mode);
  EXPECT_TRUE(handle.ok()) << path << ": " << (handle.ok() ? "" : handle.error().message());
  return handle.ok() ? std::move(handle).value() : Handle();
}

// Success gives DiskRefusal::changed, a value that no check here expects, so an operation that
// wrongly succeeds fails its comparison.
DiskRefusal word(const SysResult<void>& result) {
  return result.ok() ? DiskRefusal::changed : disk_refusal_of(result.error());
}

// Keeps the special bits as well as the permissions, so the folder's mode can be compared whole
// before and after.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RenameByHandle, MovesTheEntryAndTheHandleFollows) {
  Scratch scratch;
  Handle handle = must_open(scratch.write("a.md", "words"));
  scratch.mkdir("sub");
  ASSERT_TRUE(rename_by_handle(handle, scratch.path("sub/b.md")).ok());
  EXPECT_EQ(scratch.read("sub/b.md"), "words");
  // The path is asked from the handle after the rename, which shows that it follows the entry and
  // not the old name.
  EXPECT_EQ(*final_path(handle), scratch.path("sub/b.md"));
  // The handle now names the entry at its new place, so it can move again.
  ASSERT_TRUE(rename_by_handle(handle, scratch.path("c.md")).ok());
  EXPECT_EQ(scratch.names(), (Names{"c.md", "sub"}));
}

TEST(RenameByHandle, NeverReplaces) {
  Scratch scratch;
  Handle file = must_open(scratch.write("a.md", "mine"));
  scratch.write("b.md", "theirs");
  scratch.mkdir("full/inside");
  Handle folder = must_open(scratch.mkdir("empty"));
  // An ordinary rename would silently replace b.md; here an existing target is a refusal, for
  // files and folders alike.
  EXPECT_EQ(word(rename_by_handle(file, scratch.path("b.md"))), DiskRefusal::exists);
  EXPECT_EQ(word(rename_by_handle(folder, scratch.path("full"))), DiskRefusal::exists);
  EXPECT_EQ(word(rename_by_handle(file, scratch.path("none/b.md"))), DiskRefusal::no_parent);
  EXPECT_EQ(word(rename_by_handle(file, scratch.path(".."))), DiskRefusal::invalid_name);
  EXPECT_EQ(scratch.read("a.md"), "mine");
  EXPECT_EQ(scratch.read("b.md"), "theirs");
}

TEST(RenameByHandle, RefusesAnEntrySwappedInBeforehand) {
  Scratch scratch;
  Handle handle = must_open(scratch.write("a.md", "examined"));
  // The handle still refers to the file now called elsewhere.md. The name it was opened under
  // leads to another file, so nothing may be renamed, not even the file that the handle holds.
  ASSERT_EQ(rename(scratch.path("a.md").c_str(), scratch.path("elsewhere.md").c_str()), 0);
  scratch.write("a.md", "stranger");
  EXPECT_EQ(word(rename_by_handle(handle, scratch.path("b.md"))), DiskRefusal::moved);
  EXPECT_EQ(scratch.names(), (Names{"a.md", "elsewhere.md"}));
  EXPECT_EQ(scratch.read("a.md"), "stranger");
}

TEST(RenameByHandle, RefusesAnEntrySwappedInDuringTheRename) {
  Scratch scratch;
  Handle handle = must_open(scratch.write("a.md", "examined"));
  // Between the check and the rename, another program swaps a stranger in under the name.
  FaultScript script;
  // The error 0 lets the real rename go ahead once the action has run, and the 1 limits the rule
  // to the first matching call. The check made before the rename has passed by then, so only one
  // made afterwards can notice the swap.
  script.on({Call::rename, "a.md", 0, 1, [&] {
               rename(scratch.path("a.md").c_str(), scratch.path("aside.md").c_str());
               scratch.write("a.md", "stranger");
             }});
  {
    faults::ScopedHook hook(script);
    EXPECT_EQ(word(rename_by_handle(handle, scratch.path("b.md"))), DiskRefusal::moved);
  }
  // The stranger was renamed under the examined file's name, so it has to be renamed back: a.md
  // holds it again and b.md does not exist.
  EXPECT_EQ(scratch.names(), (Names{"a.md", "aside.md"}));
  EXPECT_EQ(scratch.read("a.md"), "stranger");
  EXPECT_EQ(scratch.read("aside.md"), "examined");
}

TEST(DeleteByHandle, RemovesFilesReadOnlyOrNotAndEmptyFolders) {
  Scratch scratch;
  const std::string locked = scratch.write("locked.md", "x");
  ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
  Handle read_only = must_open(locked, OpenMode::read_file);
  Handle plain = must_open(scratch.write("plain.md", "y"));
  Handle link_handle;
  ASSERT_EQ(symlink("plain.md", scratch.path("link").c_str()), 0);
  link_handle = must_open(scratch.path("link"));
  Handle folder = must_open(scratch.mkdir("empty"));
  // The link goes before the file it names. Deleting plain.md afterwards still works, which shows
  // that the first delete took the link and not its target.
  for (Handle* handle : {&read_only, &link_handle, &plain, &folder}) {
    EXPECT_TRUE(delete_by_handle(*handle).ok()) << handle->name();
  }
  EXPECT_EQ(scratch.names(), Names{});  // no private names left behind
}

TEST(DeleteByHandle, RefusesFullFoldersAndSwappedEntries) {
  Scratch scratch;
  scratch.write("full/keep.md", "k");
  Handle full = must_open(scratch.path("full"));
  EXPECT_EQ(word(delete_by_handle(full)), DiskRefusal::not_empty);

  Handle examined = must_open(scratch.write("a.md", "examined"));
  ASSERT_EQ(rename(scratch.path("a.md").c_str(), scratch.path("moved.md").c_str()), 0);
  scratch.write("a.md", "stranger");
  EXPECT_EQ(word(delete_by_handle(examined)), DiskRefusal::moved);

  // Swapped after it was renamed to its private name: put back and refused.
  Handle second = must_open(scratch.write("b.md", "second"));
  FaultScript script;
  // A delete first renames the entry to a private name and removes it only after looking at it
  // again. The swap happens just before that rename, so the stranger is what gets the private name
  // and has to be returned to b.md.
  script.on({Call::rename, "b.md", 0, 1, [&] {
               rename(scratch.path("b.md").c_str(), scratch.path("b-aside.md").c_str());
               scratch.write("b.md", "stranger b");
             }});
  {
    faults::ScopedHook hook(script);
    EXPECT_EQ(word(delete_by_handle(second)), DiskRefusal::moved);
  }
  EXPECT_EQ(scratch.names(), (Names{"a.md", "b-aside.md", "b.md", "full", "moved.md"}));
  EXPECT_EQ(scratch.read("b.md"), "stranger b");
  EXPECT_EQ(scratch.read("full/keep.md"), "k");
}

TEST(EntryOps, AHandleOpenedOnlyToReadCannotRenameOrDelete) {
  Scratch scratch;
  // The mode decides here: the same file opened with the default mode can be renamed and deleted,
  // while this handle is refused before anything on disk changes.
  Handle reader = must_open(scratch.write("a.md", "a"), OpenMode::read_contents);
  EXPECT_EQ(word(rename_by_handle(reader, scratch.path("b.md"))), DiskRefusal::failed);
  EXPECT_EQ(word(delete_by_handle(reader)), DiskRefusal::failed);
  EXPECT_EQ(scratch.names(), Names{"a.md"});
}

TEST(DeleteByHandle, ARefusedUnlinkPutsTheNameBack) {
  Scratch scratch;
  Handle handle = must_open(scratch.write("a.md", "a"));
  FaultScript script;
  // By the time unlink is refused the entry already has its private name, so the delete must undo
  // its own rename for a.md to be found again.
  script.on({Call::unlink, "", EACCES});
  faults::ScopedHook hook(script);
  EXPECT_EQ(word(delete_by_handle(handle)), DiskRefusal::busy);
  EXPECT_EQ(scratch.names(), Names{"a.md"});
}

TEST(EntryOps, InjectedRefusals) {
  Scratch scratch;
  Handle handle = must_open(scratch.write("a.md", "a"));
  Handle folder = must_open(scratch.path(), OpenMode::folder);
  FaultScript script;
  // Each rule applies once, so the first rename meets EBUSY and the second EPERM. Both are
  // reported as busy, as is EACCES from making a directory or listing one.
  script.on({Call::rename, "a.md", EBUSY, 1}).on({Call::rename, "a.md", EPERM, 1});
  script.on({Call::mkdir, "new", EACCES}).on({Call::list, "", EACCES});
  faults::ScopedHook hook(script);
  EXPECT_EQ(word(rename_by_handle(handle, scratch.path("b.md"))), DiskRefusal::busy);
  EXPECT_EQ(word(rename_by_handle(handle, scratch.path("b.md"))), DiskRefusal::busy);
  EXPECT_EQ(word(make_directory(scratch.path("new"))), DiskRefusal::busy);
  EXPECT_EQ(disk_refusal_of(list_folder(folder).error()), DiskRefusal::busy);
  EXPECT_EQ(scratch.names(), Names{"a.md"});
}

TEST(EntryOps, MakeDirectoryAndMoveWriteThrough) {
  Scratch scratch;
  EXPECT_TRUE(make_directory(scratch.path("d")).ok());
  EXPECT_EQ(word(make_directory(scratch.path("d"))), DiskRefusal::exists);
  EXPECT_EQ(word(make_directory(scratch.path("none/d"))), DiskRefusal::no_parent);

  scratch.write("t.tmp", "new");
  scratch.write("d/n.md", "old");
  EXPECT_EQ(word(move_file_write_through(scratch.path("t.tmp"), scratch.path("d/n.md"))),
            DiskRefusal::exists);
  // A missing source is "moved", since the entry is no longer where it was expected. A missing
  // parent, as in the mkdir above, is "no_parent".
  EXPECT_EQ(word(move_file_write_through(scratch.path("gone"), scratch.path("d/x"))),
            DiskRefusal::moved);
  EXPECT_TRUE(move_file_write_through(scratch.path("t.tmp"), scratch.path("d/m.md")).ok());
  EXPECT_EQ(scratch.read("d/m.md"), "new");
  EXPECT_EQ(scratch.read("d/n.md"), "old");
}

TEST(EntryOps, ListFolderReportsLinksAsLinks) {
  Scratch scratch;
  scratch.write("f.md", "f");
  scratch.mkdir("d");
  ASSERT_EQ(symlink("d", scratch.path("l").c_str()), 0);
  SysResult<std::vector<FolderEntry>> entries = list_folder(must_open(scratch.path()));
  ASSERT_TRUE(entries.ok());
  std::map<std::string, std::pair<bool, bool>> seen;
  for (const FolderEntry& entry : *entries) seen[entry.name] = {entry.is_folder, entry.is_link};
  // The link to the folder d is reported as a link and not as a folder, so code that descends into
  // folders does not follow it.
  EXPECT_EQ(seen, (std::map<std::string, std::pair<bool, bool>>{
                      {"d", {true, false}}, {"f.md", {false, false}}, {"l", {false, true}}}));
}

TEST(SetReadOnly, FilesBelowAFolderButNotTheFolderNorDotEntriesNorLinks) {
  Scratch scratch;
  const std::string a = scratch.write("t/a.md", "a");
  const std::string b = scratch.write("t/sub/b.md", "b");
  const std::string dot = scratch.write("t/.git/c", "c");
  const std::string dotfile = scratch.write("t/.hidden.md", "h");
  // Lies outside the folder and is reached only through the link, so a change of its mode would
  // show that the link had been followed.
  const std::string outside = scratch.write("outside.md", "o");
  ASSERT_EQ(symlink(outside.c_str(), scratch.path("t/link.md").c_str()), 0);
  // Taken before the call, because the folder itself must keep its mode: without its write bit no
  // entry could be added or removed.
  const mode_t folder_mode = mode_of(scratch.path("t"));

  set_read_only(scratch.path("t"), true);
  EXPECT_EQ(mode_of(a) & 0222, 0u);
  EXPECT_EQ(mode_of(b) & 0222, 0u);
  EXPECT_NE(mode_of(dot) & 0200, 0u);
  EXPECT_NE(mode_of(dotfile) & 0200, 0u);
  EXPECT_NE(mode_of(outside) & 0200, 0u);
  EXPECT_EQ(mode_of(scratch.path("t")), folder_mode);

  set_read_only(scratch.path("t"), false);
  EXPECT_NE(mode_of(a) & 0200, 0u);
  EXPECT_NE(mode_of(b) & 0200, 0u);
  set_read_only(a, true);  // a single file
  EXPECT_EQ(mode_of(a) & 0222, 0u);
  set_read_only(scratch.path("missing"), true);  // nothing to do, nothing reported
}

// A delete cut short between its rename and its removal leaves a ".tg-gone-" name; such
// leftovers go once they are a minute old, whoever lists or sweeps the folder. Nothing else
// with a private name goes: not a rename's halfway name, not a folder someone filled.
TEST(Leftovers, SweptWhenOldAndNeverAnythingElse) {
  Scratch scratch;
  // Only a name with sixteen hex digits after the prefix is taken for a leftover, which is why
  // ".tg-gone-short" stays.
  scratch.write("f/.tg-gone-0123456789abcdef", "deleted");
  scratch.mkdir("f/.tg-gone-00000000000000ff");
  // The name fits the pattern but the folder has something in it, so it is kept together with its
  // contents.
  scratch.write("f/.tg-gone-1111111111111111/kept.md", "someone's");
  scratch.write("f/.tg-gone-short", "not ours");
  scratch.write("f/.tg-moving-0123456789abcdef", "a person's note mid-rename");
  scratch.write("f/n.md", "n");
  const Handle folder = must_open(scratch.path("f"));
  const Names all{".tg-gone-00000000000000ff",   ".tg-gone-0123456789abcdef",
                  ".tg-gone-1111111111111111",   ".tg-gone-short",
                  ".tg-moving-0123456789abcdef", "n.md"};

  // Too young for the listing's sweep: a delete may be in progress.
  SysResult<std::vector<FolderEntry>> listed = list_folder(folder);
  ASSERT_TRUE(listed.ok());
  // Leftovers that are too young to go are still listed like other entries, all six of them.
  EXPECT_EQ(listed->size(), all.size());
  EXPECT_EQ(scratch.names("f"), all);

  // An age of zero lifts the wait. The two that go are the file and the empty folder with
  // full-length names.
  EXPECT_EQ(sweep_leftovers(folder, std::chrono::seconds(0)), 2u);
  EXPECT_EQ(scratch.names("f"), (Names{".tg-gone-1111111111111111", ".tg-gone-short",
                                       ".tg-moving-0123456789abcdef", "n.md"}));
  EXPECT_EQ(sweep_leftovers(folder), 0u);
}

TEST(Leftovers, WhatADeleteKilledHalfwayLeavesIsSwept) {
  Scratch scratch;
  scratch.write("f/n.md", "n");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process dies between the rename to the private name and the removal.
    FaultScript script;
    // The action ends the process before the unlink happens. Exit code 0 therefore means that this
    // point was reached, while 1 means that the delete returned without getting there.
    script.on({Call::unlink, "", 0, -1, [] { _exit(0); }});
    faults::ScopedHook hook(script);
    Handle handle = must_open(scratch.path("f/n.md"));
    (void)delete_by_handle(handle);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Checked first, because otherwise the name found below could come from a delete that had failed
  // for some other reason.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Names left = scratch.names("f");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".tg-gone-", 0), 0u) << left[0];
  // A real leftover is recognised by the same pattern as the names written by hand in the test
  // above.
  EXPECT_EQ(sweep_leftovers(must_open(scratch.path("f")), std::chrono::seconds(0)), 1u);
  EXPECT_TRUE(scratch.names("f").empty());
}

// What the mirror moves aside or deletes may be a link: it is opened as the link itself, and the
// link moves or goes while what it names stays.
TEST(OpenForStaging, LinksAreMovedAndDeletedAsThemselves) {
  Scratch scratch;
  scratch.write("target.md", "kept");
  ASSERT_EQ(symlink("target.md", scratch.path("link.md").c_str()), 0);
  ASSERT_EQ(symlink("missing.md", scratch.path("dangling.md").c_str()), 0);
  scratch.mkdir("aside");

  SysResult<Handle> link = open_for_staging(scratch.path("link.md"));
  ASSERT_TRUE(link.ok()) << link.error().message();
  // A link is opened as an entry only, with no contents to read, and that is still enough to
  // rename or delete it.
  EXPECT_TRUE(link->path_only());
  EXPECT_TRUE(stat_entry(*link)->is_link);
  ASSERT_TRUE(rename_by_handle(*link, scratch.path("aside/link.md")).ok());

  // The target does not exist, so following the link would fail. Opening the link itself works.
  SysResult<Handle> dangling = open_for_staging(scratch.path("dangling.md"));
  ASSERT_TRUE(dangling.ok()) << dangling.error().message();
  ASSERT_TRUE(delete_by_handle(*dangling).ok());

  EXPECT_EQ(scratch.names(), (Names{"aside", "target.md"}));
  EXPECT_EQ(scratch.names("aside"), (Names{"link.md"}));
  EXPECT_EQ(scratch.read("target.md"), "kept");
  // A plain file is still opened to be read.
  SysResult<Handle> file = open_for_staging(scratch.path("target.md"));
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->path_only());
}

}  // namespace
}  // namespace tg::mirror::sys
