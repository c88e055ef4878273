#include "watch/shelf_rename.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "sys/entry_ops.h"
#include "test_support.h"

namespace tg::mirror::watch {
namespace {

using testing::Scratch;
using Names = std::vector<std::string>;

TEST(ShelfRename, RenamesAndNeverReplaces) {
  Scratch scratch;
  scratch.write("Notes/a.md", "a");
  scratch.write("Other/b.md", "b");
  scratch.write("file.md", "f");
  ASSERT_EQ(symlink("Notes", scratch.path("link").c_str()), 0);
  const std::string root = scratch.path();

  const struct {
    const char* from;
    const char* to;
    bool renamed;
  } rows[] = {
      {"Notes", "Notes", true},   // the same name: nothing to do
      {"Notes", "Other", false},  // an existing folder stays as it is
      {"Notes", "file.md", false}, {"missing", "New", false},
      {"file.md", "New", false},  // not a folder
      {"link", "New", false},     // a link is not followed
      {"Notes", "notes", true},   // a change of case (two names here, the target free)
      {"notes", "Journal", true},
  };
  for (const auto& row : rows) {
    const Result<bool> renamed = rename_shelf_folder(root, row.from, row.to);
    ASSERT_TRUE(renamed.ok()) << row.from << " -> " << row.to << ": " << renamed.error();
    EXPECT_EQ(*renamed, row.renamed) << row.from << " -> " << row.to;
  }
  EXPECT_EQ(scratch.names(), (Names{"Journal", "Other", "file.md", "link"}));
  EXPECT_EQ(scratch.read("Journal/a.md"), "a");
  EXPECT_EQ(scratch.read("Other/b.md"), "b");
}

TEST(ShelfRename, RefusesNamesThatAreNotShelfFolders) {
  Scratch scratch;
  scratch.mkdir("Notes");
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"Notes", "CON"}, {"Notes", ".hidden"}, {"Notes", "a/b"}, {"..", "x"}, {"Notes", ""}}) {
    const Result<bool> renamed = rename_shelf_folder(scratch.path(), from, to);
    ASSERT_FALSE(renamed.ok()) << to;
    EXPECT_EQ(renamed.error(), "not a shelf's folder");
  }
  EXPECT_EQ(scratch.names(), Names{"Notes"});
}

TEST(ShelfRename, FailuresOfTheRename) {
  Scratch scratch;
  scratch.mkdir("Notes");
  testing::FaultScript script;
  script.on({sys::faults::Call::rename, "Notes", EACCES, 1});
  sys::faults::ScopedHook hook(script);
  const Result<bool> renamed = rename_shelf_folder(scratch.path(), "Notes", "Journal");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error(), "renaming the shelf's folder: Permission denied (0x80070005)");
}

// On a file system that folds case, the new name reaches the folder itself; the rename then
// passes through a private name, and a failing second step puts the old name back.
TEST(ShelfRename, TwoStepRenameThroughAPrivateName) {
  Scratch scratch;
  scratch.write("Notes/a.md", "a");
  scratch.mkdir("Taken");
  sys::SysResult<sys::Handle> folder = sys::open_attributes(scratch.path("Notes"));
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(sys::disk_refusal_of(
                sys::rename_through_private_name(*folder, scratch.path("Taken")).error()),
            sys::DiskRefusal::exists);
  EXPECT_EQ(scratch.names(), (Names{"Notes", "Taken"}));
  ASSERT_TRUE(sys::rename_through_private_name(*folder, scratch.path("notes")).ok());
  EXPECT_EQ(scratch.names(), (Names{"Taken", "notes"}));
  EXPECT_EQ(*sys::final_path(*folder), scratch.path("notes"));
}

}  // namespace
}  // namespace tg::mirror::watch
