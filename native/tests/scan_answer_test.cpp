/*
 * Pins the JSON text that a shelf folder scan answers with, and the line format in which the page
 * sends the stamps it knows. The first test builds outcomes by hand and gives them to
 * write_scan_answer. The folder tests put a fixture's shelf into a MirrorState under a name and go
 * through scan_shelf_folder, which finds the shelf by that name. Stamp lines of the wrong shape
 * end in the same error whether read_known_stamps gets them directly or a scan does.
 */
#include "mirror_shell/scan_answer.h"

#include <gtest/gtest.h>

#include "staging/shelf_folder.h"
#include "staging_support.h"

namespace tg::mirror_shell {
namespace {

using mirror::staging::ScanBusy;
using mirror::staging::ScanQuiet;
using mirror::staging::ScanUnavailable;
using mirror::staging::SnapshotDir;
using mirror::staging::SnapshotFile;
using mirror::testing::ShelfFixture;

TEST(ScanAnswer, CompactWithIdsInByteOrderAndOnlyTrueFlags) {
  ScanQuiet quiet{"r", {}};
  // Entries go in out of order: the answer must list a before b, and F1 before f2, as F is byte
  // 0x46 and f is 0x66.
  quiet.snapshot.dirs["b"] = SnapshotDir{"@root", "x", true, true};
  quiet.snapshot.dirs["a"] = SnapshotDir{"@trash", "d", false, false};
  // A file with nothing else set still gets its text as null and note as false; the other flags
  // and the stamp are left out.
  SnapshotFile plain;
  plain.parent = "a";
  plain.name = "p.png";
  SnapshotFile every;
  every.parent = "@root";
  every.name = "n\"\n.md";
  // The length is given because the text starts with a NUL: one NUL and nine characters make 10.
  // Without it the string would end at once and be empty.
  every.text = std::string("\0file:ab:1", 10);
  every.note = every.large = every.hidden = every.left = every.pending = true;
  SnapshotFile read;
  read.parent = "@root";
  read.name = "r.md";
  read.text = "words";
  read.note = true;
  read.stamp = "5:10:20";
  SnapshotFile same;
  same.parent = "@root";
  same.name = "s.md";
  same.note = true;
  same.stamp = "3:1:2";
  // With same set, the answer leaves out the text key altogether but keeps the stamp, unlike F1,
  // whose missing text is written as null.
  same.same = true;
  quiet.snapshot.files["f2"] = every;
  quiet.snapshot.files["F1"] = plain;
  quiet.snapshot.files["f3"] = read;
  quiet.snapshot.files["f4"] = same;
  const struct {
    mirror::staging::ScanOutcome outcome;
    std::string want;
  } cases[] = {
      {ScanBusy{}, R"({"status":"busy"})"},
      {ScanUnavailable{"unwatchable: x"}, R"({"status":"unavailable","reason":"unwatchable: x"})"},
      {ScanQuiet{"7f", {}}, R"({"status":"quiet","root":"7f","snapshot":{"dirs":{},"files":{}}})"},
      {quiet,
       R"({"status":"quiet","root":"r","snapshot":{"dirs":{"a":{"parent":"@trash","name":"d"},)"
       R"("b":{"parent":"@root","name":"x","hidden":true,"left":true}},"files":{)"
       R"("F1":{"parent":"a","name":"p.png","text":null,"note":false},)"
       R"("f2":{"parent":"@root","name":"n\"\n.md","text":"\u0000file:ab:1","note":true,)"
       R"("large":true,"hidden":true,"left":true,"pending":true},)"
       R"("f3":{"parent":"@root","name":"r.md","text":"words","stamp":"5:10:20","note":true},)"
       R"("f4":{"parent":"@root","name":"s.md","stamp":"3:1:2","note":true}}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_scan_answer(c.outcome), c.want);
}

TEST(ScanAnswer, AnOpenFolderIsWalkedAndAnotherNameIsNotOpen) {
  ShelfFixture f;
  MirrorState state;
  state.put_shelf("Notes", f.shelf);
  auto answer = scan_shelf_folder(state, "Notes", std::nullopt);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, R"({"status":"quiet","root":")" + f.id("root/Notes") +
                         R"(","snapshot":{"dirs":{},"files":{}}})");
  // The third argument is the root id the caller expects. One that differs from the open folder's
  // gives an ordinary answer with the status unavailable, not an error.
  EXPECT_EQ(*scan_shelf_folder(state, "Notes", std::string(32, '0')),
            R"({"status":"unavailable","reason":"replaced"})");
  auto other = scan_shelf_folder(state, "Other", std::nullopt);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "shelf folder Other is not open");
}

// Each line is an id of 32 lower-case hex digits, one space, a stamp and a line feed, which the
// last line needs too. A stamp may hold a minus sign but no blank or NUL, and 65 characters are
// too many.
TEST(ScanAnswer, KnownStampsAreLinesOfAnIdAndAStamp) {
  const std::string id(32, 'a');
  const std::string other = "0123456789abcdef0123456789abcdef";
  const struct {
    std::string what;
    std::string text;
    bool ok;
  } cases[] = {
      {"none", "", true},
      {"two lines", id + " 1:2:3\n" + other + " 4:5:-6\n", true},
      {"no closing line feed", id + " 1:2:3", false},
      {"no stamp", id + " \n", false},
      {"a short id", "abc 1:2:3\n", false},
      {"an upper-case id", std::string(32, 'A') + " 1:2:3\n", false},
      {"a tab", id + "\t1:2:3\n", false},
      {"a stamp with a blank", id + " 1:2 3\n", false},
      {"a stamp past 64 characters", id + " " + std::string(65, '1') + "\n", false},
      {"a NUL in the stamp", id + " 1:" + std::string(1, '\0') + "\n", false},
  };
  for (const auto& c : cases) {
    auto read = read_known_stamps(c.text);
    EXPECT_EQ(read.ok(), c.ok) << c.what;
    if (!read.ok()) {
      EXPECT_EQ(read.error(), kKnownStampsShape) << c.what;
    }
  }
  auto two = read_known_stamps(id + " 1:2:3\n" + id + " 7:8:9\n");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->at(id), "7:8:9") << "a later line for one id stands";
}

TEST(ScanAnswer, StampsComeOnlyWhenThePageSendsItsOwn) {
  ShelfFixture f;
  f.scratch.write("root/Notes/a.md", "hello");
  MirrorState state;
  state.put_shelf("Notes", f.shelf);
  auto plain = scan_shelf_folder(state, "Notes", std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->find("stamp"), std::string::npos);
  auto refused = scan_shelf_folder(state, "Notes", std::nullopt, std::string("x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kKnownStampsShape);
  // A note just written is too young for a stamp; its words come all the same.
  auto asked = scan_shelf_folder(state, "Notes", std::nullopt, std::string());
  ASSERT_TRUE(asked.ok());
  EXPECT_NE(asked->find(R"("text":"hello")"), std::string::npos);
}

}  // namespace
}  // namespace tg::mirror_shell
