/*
 * Checks what a shelf finds in the staging folder and how its entries move to another shelf id.
 * The fixture opens a shelf as `Shelf1`; the tests put files straight into `.staging`, and listing
 * sorts them into displaced notes, temporary files and foreign names by parsing each name and
 * comparing content with its digest. Rehoming works on the folder's path instead of an open shelf,
 * and renames entries without replacing any.
 */
#include "staging/staging_list.h"

#include <gtest/gtest.h>

#include "files/content.h"
#include "staging/staged_names.h"
#include "staging_support.h"
#include "sys/sha256.h"

namespace tg::mirror::staging {
namespace {

using testing::ShelfFixture;
using Names = std::vector<std::string>;

// Flattens an entry to one line so a single comparison covers its fields. The flags appear only
// when set, so an expected text without " matches" or " large" also proves that they are off.
std::string describe(const StagingEntry& entry) {
  switch (entry.kind) {
    case StagingEntry::Kind::temp:
      return "temp " + entry.name;
    case StagingEntry::Kind::foreign:
      return "foreign " + entry.name;
    case StagingEntry::Kind::displaced:
      return "displaced " + entry.note + " " + entry.file_name + " " +
             entry.text.value_or("<null>") + (entry.matches ? " matches" : "") +
             (entry.large ? " large" : "");
  }
  // Reached only by a value outside the enumeration. Without a `default`, compilers can warn when
  // a new kind is not handled above.
  return {};
}

TEST(StagingList, WhatEachShelfSees) {
  ShelfFixture f;
  // The fixture leaves the pointer null when opening fails, so this has to stop the test before
  // the shelf is dereferenced.
  ASSERT_TRUE(f.shelf);
  const std::string digest = sys::short_digest("kept words");
  const std::string identity(64, 'a');
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"Shelf1~n1~" + digest + "~t1~a.md", "kept words"},
      {"Shelf1~n2~" + digest + "~t2~b.md", "other words"},
      {"Shelf1~n3~" + identity + "~t3~c.bin", "bytes"},
      {"tmp~Shelf1~00000000000000010", "partial"},
      {"tmp~Other~00000000000000010", "theirs"},
      {"Other~n~" + digest + "~t~d.md", "theirs"},
      {"Shelf1~n~" + std::string(31, 'a') + "~t~e.md", "31 digits"},
      {"TMP~Shelf1~x", "upper case"},
      {"tmp~Shelf1", "no tag"},
      {".tg-gone-0123456789abcdef", "a delete halfway"},
  };
  for (const auto& [name, bytes] : entries) f.scratch.write("root/.staging/" + name, bytes);
  std::vector<std::string> seen;
  for (const StagingEntry& entry : list_staging(*f.shelf)) seen.push_back(describe(entry));
  // Ten files give seven entries: the two that belong to `Other` and the `.tg-gone-` one are left
  // out. Names that fit neither format are still listed, as foreign. The order is by bytes, which
  // puts `Shelf1~n~` after `Shelf1~n3` because `~` sorts after digits.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0], "displaced n1 a.md kept words matches");
  EXPECT_EQ(seen[1], "displaced n2 b.md other words");
  // What the file holds now, as a reference, since its bytes are not what the name says.
  EXPECT_EQ(seen[2], "displaced n3 c.bin " +
                         files::content_reference(sys::hex_lower(sys::sha256("bytes")), 5));
  EXPECT_EQ(seen[3], "foreign Shelf1~n~" + std::string(31, 'a') + "~t~e.md");
  EXPECT_EQ(seen[4], "foreign TMP~Shelf1~x");
  EXPECT_EQ(seen[5], "foreign tmp~Shelf1");
  EXPECT_EQ(seen[6], "temp tmp~Shelf1~00000000000000010");
}

// The files are written out of order, and the temporary one must land between two foreign ones:
// sorting is by name across kinds, not within each kind.
TEST(StagingList, SortedAndTempEntriesOfThisShelf) {
  ShelfFixture f;
  ASSERT_TRUE(f.shelf);
  f.scratch.write("root/.staging/zz", "z");
  f.scratch.write("root/.staging/tmp~Shelf1~00000000000000010", "t");
  f.scratch.write("root/.staging/aa", "a");
  Names names;
  for (const StagingEntry& entry : list_staging(*f.shelf)) names.push_back(entry.name);
  EXPECT_EQ(names, (Names{"aa", "tmp~Shelf1~00000000000000010", "zz"}));
}

TEST(StagingList, Rehoming) {
  ShelfFixture f;
  ASSERT_TRUE(f.shelf);
  const std::string digest = sys::short_digest("w");
  const std::string staging = f.scratch.path("root/.staging");
  f.scratch.write("root/.staging/Shelf1~n1~" + digest + "~t1~a.md", "w");
  f.scratch.write("root/.staging/Shelf1~n2~" + digest + "~t2~b.md", "w");
  f.scratch.write("root/.staging/tmp~Shelf1~00000000000000010", "t");
  f.scratch.write("root/.staging/Other~n~" + digest + "~t~c.md", "o");
  f.scratch.write("root/.staging/foreign", "f");
  // The new name of the second entry is taken: it stays and is counted.
  f.scratch.write("root/.staging/Shelf2~n2~" + digest + "~t2~b.md", "taken");

  // The value returned is the number of entries that could not be moved, so 0 means that none was
  // left behind. Moving a shelf to its own id changes nothing.
  EXPECT_EQ(rehome_staging(staging, "Shelf1", "Shelf1").value(), 0u);
  EXPECT_EQ(rehome_staging(staging, "tmp", "Shelf2").error(), "not a shelf's name in staging");
  EXPECT_EQ(rehome_staging(staging, "Shelf1", "TMP").error(), "not a shelf's name in staging");
  EXPECT_EQ(rehome_staging(staging, "Shelf1", "Shelf2").value(), 1u);
  // The first note and the temporary file changed shelf, while the other shelf's entry and the
  // foreign one kept their names. This listing also shows that the refused calls above moved
  // nothing.
  EXPECT_EQ(f.scratch.names("root/.staging"),
            (Names{"Other~n~" + digest + "~t~c.md", "Shelf1~n2~" + digest + "~t2~b.md",
                   "Shelf2~n1~" + digest + "~t1~a.md", "Shelf2~n2~" + digest + "~t2~b.md",
                   "foreign", "tmp~Shelf2~00000000000000010"}));
  EXPECT_EQ(f.scratch.read("root/.staging/Shelf2~n2~" + digest + "~t2~b.md"), "taken");
  EXPECT_EQ(rehome_staging(staging, "Nobody", "Shelf3").value(), 0u);
}

}  // namespace
}  // namespace tg::mirror::staging
