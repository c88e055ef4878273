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
  quiet.snapshot.dirs["b"] = SnapshotDir{"@root", "x", true, true};
  quiet.snapshot.dirs["a"] = SnapshotDir{"@trash", "d", false, false};
  SnapshotFile plain;
  plain.parent = "a";
  plain.name = "p.png";
  SnapshotFile every;
  every.parent = "@root";
  every.name = "n\"\n.md";
  every.text = std::string("\0file:ab:1", 10);
  every.note = every.large = every.hidden = every.left = every.pending = true;
  quiet.snapshot.files["f2"] = every;
  quiet.snapshot.files["F1"] = plain;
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
       R"("large":true,"hidden":true,"left":true,"pending":true}}}})"},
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
  EXPECT_EQ(*scan_shelf_folder(state, "Notes", std::string(32, '0')),
            R"({"status":"unavailable","reason":"replaced"})");
  auto other = scan_shelf_folder(state, "Other", std::nullopt);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "shelf folder Other is not open");
}

}  // namespace
}  // namespace tg::mirror_shell
