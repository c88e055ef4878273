/*
 * Checks which file changes deserve attention and which folders deserve a watch, using path
 * strings alone. Paths are relative to the watched root and start with the shelf's name;
 * record_counts judges one change, batch_counts a whole batch, and folder_is_watched a folder with
 * no action attached.
 */
#include "watch/batch.h"

#include <gtest/gtest.h>

namespace tg::mirror::watch {
namespace {

constexpr auto added = ChangeAction::added;
constexpr auto removed = ChangeAction::removed;
constexpr auto modified = ChangeAction::modified;
constexpr auto renamed_old = ChangeAction::renamed_old;
constexpr auto renamed_new = ChangeAction::renamed_new;

TEST(Batch, WhichRecordsCount) {
  // A skipped folder is noticed when it appears, goes or is renamed, but not when it is modified,
  // and nothing below it counts. Names are matched without regard to case. In
  // "shelf/.trash/old.md" the trash is the second name and passes; in "shelf/sub/.trash/x" it is
  // the third and is skipped.
  const struct {
    ChangeAction action;
    const char* path;
    bool counts;
  } rows[] = {
      {added, "shelf/notes/a.md", true},
      {modified, "shelf/notes/a.md", true},
      {added, "shelf/node_modules/x/y.js", false},
      {added, "shelf/node_modules", true},  // a skipped folder appearing is seen
      {removed, "shelf/node_modules", true},
      {renamed_new, "shelf/Node_Modules", true},
      {modified, "shelf/node_modules", false},  // a mere modification of it is not
      {modified, "shelf/sub/__pycache__", false},
      {added, "shelf/BOWER_COMPONENTS/a", false},
      {added, "shelf/.trash/old.md", true},  // the shelf's trash is watched
      {added, "shelf/.TRASH/old.md", true},
      {added, "shelf/sub/.trash/x", false},  // elsewhere .trash is a dot-named folder
      {modified, "shelf/.git/index", false},
      {added, "shelf/.git", true},
      {renamed_old, "shelf/.cache", true},
      {modified, "shelf/.cache", false},
      {added, ".staging/anything/deep.md", true},  // the first name is never tested
      {added, "node_modules/x.js", true},
      {modified, "shelf", true},  // directly in the root
      {added, "loose.txt", true},
      {removed, "", true},        // the root itself
      {added, "shelf//a", true},  // an empty name is no skipped name
  };
  for (const auto& row : rows) {
    EXPECT_EQ(record_counts({row.action, row.path}), row.counts) << row.path;
  }
}

TEST(Batch, ABatchCountsOnceAndWhenLostOrMalformed) {
  ChangeBatch batch;
  // The 499 records lie below a skipped folder and count for nothing together; the one added
  // afterwards is enough to make the batch count.
  for (int i = 0; i < 499; ++i)
    batch.records.push_back({added, "s/node_modules/p" + std::to_string(i)});
  EXPECT_FALSE(batch_counts(batch));
  batch.records.push_back({added, "s/a.md"});
  EXPECT_TRUE(batch_counts(batch));
  EXPECT_FALSE(batch_counts(ChangeBatch{}));
  // Either flag is enough: the first with no records at all, the second although its only record
  // would be skipped.
  EXPECT_TRUE(batch_counts(ChangeBatch{{}, true, false}));
  EXPECT_TRUE(batch_counts(ChangeBatch{{{modified, "s/.git/x"}}, false, true}));
}

TEST(Batch, FoldersWorthAWatch) {
  // "shelf/node_modules" gets no watch although its appearance counts above, because that record
  // concerns an entry of the shelf's own folder.
  const struct {
    const char* path;
    bool watched;
  } rows[] = {
      {"", true},
      {"shelf", true},
      {".staging", true},
      {".staging/x", true},
      {"shelf/.trash", true},
      {"shelf/.trash/sub", true},
      {"shelf/.git", false},
      {"shelf/a/.trash", false},
      {"shelf/node_modules", false},
      {"shelf/a/node_modules/b", false},
  };
  for (const auto& row : rows) EXPECT_EQ(folder_is_watched(row.path), row.watched) << row.path;
}

}  // namespace
}  // namespace tg::mirror::watch
