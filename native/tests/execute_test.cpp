/*
 * Checks the path of a disk operation from its JSON body to its JSON answer, and the making,
 * renaming and opening of shelf folders. The answer writer is tested alone on hand-made outcomes,
 * then execute_disk_op is run against a real scratch shelf. MirrorState links the rest: it holds
 * the open shelves by folder name and the sync connection, and operations, renames and opens
 * depend on what it holds at that moment.
 */
#include "mirror_shell/execute.h"

#include <gtest/gtest.h>

#include "mirror_shell/shelf_folders.h"
#include "staging/shelf_folder.h"
#include "staging_support.h"

namespace tg::mirror_shell {
namespace {

using mirror::testing::AsDesktopUser;
using mirror::testing::ShelfFixture;

TEST(ExecuteAnswer, MembersInOrderAndAbsentOnesLeftOut) {
  using namespace mirror::staging;
  // Empty optionals leave no member behind, so a plain Done is its status and nothing more.
  EXPECT_EQ(write_execute_answer(Done{}), R"({"status":"done"})");
  EXPECT_EQ(write_execute_answer(Refused{DiskRefusal::not_empty, {}}),
            R"({"status":"refused","reason":"not_empty"})");
  // The length 9 counts the leading NUL, which would otherwise end the string at once. The NUL,
  // the newline and the quote each need an escape in the answer.
  const Displaced displaced{"S~n~d~t~a.md", "n",  "a.md", std::string("\0file:x\n\"", 9),
                            true,           false};
  EXPECT_EQ(write_execute_answer(Done{std::nullopt, "0f", displaced}),
            R"({"status":"done","file":"0f","displaced":{"name":"S~n~d~t~a.md","note":"n",)"
            R"("fileName":"a.md","text":"\u0000file:x\n\"","matches":true,"large":false}})");
  // A displaced file without text is written as "text":null, unlike an absent file or displaced
  // member, which is left out.
  EXPECT_EQ(write_execute_answer(
                Refused{DiskRefusal::exists, Displaced{"x", "n", "x", std::nullopt, false, false}}),
            R"({"status":"refused","reason":"exists","displaced":{"name":"x","note":"n",)"
            R"("fileName":"x","text":null,"matches":false,"large":false}})");
}

TEST(ExecuteDiskOp, ReadsLooksUpAndApplies) {
  AsDesktopUser user;
  ShelfFixture f;
  ASSERT_TRUE(f.shelf);
  MirrorState state;
  // No shelf is open yet, but the error is about the body: reading comes before the lookup. The
  // next call has a good body and so gets as far as the missing shelf.
  EXPECT_EQ(execute_disk_op(state, "Notes", "").error(),
            "not a disk operation: EOF while parsing a value at line 1 column 0");
  const std::string mkdir = R"({"kind":"mkdir","folder":"F","at":["@root","Daily"]})";
  EXPECT_EQ(execute_disk_op(state, "Notes", mkdir).error(), "shelf folder Notes is not open");
  state.put_shelf("Notes", f.shelf);
  Result<std::string> made = execute_disk_op(state, "Notes", mkdir);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, R"({"status":"done","dir":")" + f.id("root/Notes/Daily") + R"("})");
  f.scratch.write("root/Notes/Daily/x.md", "x");
  // The file written above makes the folder non-empty. A refusal by the disk rules is a successful
  // result with status "refused"; the error side is kept for bodies that cannot be read and
  // shelves that are not open.
  EXPECT_EQ(*execute_disk_op(
                state, "Notes",
                R"(["rmdir","F",")" + f.id("root/Notes/Daily") + R"(",["@root","Daily"],false])"),
            R"({"status":"refused","reason":"not_empty"})");
  // The return value tells whether there was a shelf to close, so the second call answers false.
  EXPECT_TRUE(state.close_shelf("Notes"));
  EXPECT_FALSE(state.close_shelf("Notes"));
}

TEST(ShelfFolders, MakeRenameAndOpen) {
  mirror::testing::Scratch scratch;
  const std::filesystem::path root = scratch.path("home/TesselGrove");
  const std::filesystem::path store = scratch.path("data/files/b");
  MirrorState state;
  for (const char* bad : {".hidden", "a\\b", "", "CON"}) {
    EXPECT_EQ(make_shelf_folder(root, bad).error(), "not a shelf's folder") << bad;
  }
  // True means the folder was made by this call, false that it was already there; neither is an
  // error.
  EXPECT_EQ(make_shelf_folder(root, "Notes").value(), true);  // the root is made first
  EXPECT_EQ(make_shelf_folder(root, "Notes").value(), false);
  // Renaming to the same name counts as done, and a missing source is the value false, not an
  // error.
  EXPECT_EQ(rename_open_aware(state, root, "Notes", "Notes").value(), true);
  EXPECT_EQ(rename_open_aware(state, root, "Missing", "Other").value(), false);

  EXPECT_EQ(open_shelf_folder(state, root, store, ".x", "Shelf1", std::nullopt).error(),
            "not a folder name");
  EXPECT_EQ(open_shelf_folder(state, root, store, "Notes", "TMP", std::nullopt).error(),
            "not a shelf's id");
  EXPECT_TRUE(scratch.exists("home/TesselGrove/.staging"));  // made before the refusal
  // A limit of 0 is a real value and must not be taken for an absent one: 0 gives carried() with
  // max_file_bytes 0, while nullopt leaves carried() empty.
  ASSERT_TRUE(open_shelf_folder(state, root, store, "Notes", "Shelf1", 0).ok());
  auto first = state.shelf_folder("Notes");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->carried().has_value());
  EXPECT_EQ((*first)->carried()->max_file_bytes, 0u);
  ASSERT_TRUE(open_shelf_folder(state, root, store, "Notes", "Shelf1", std::nullopt).ok());
  auto second = state.shelf_folder("Notes");
  // The first folder is still held by the test, so its address cannot have been reused for the
  // second.
  EXPECT_NE(second->get(), first->get());  // the second open replaces the first
  EXPECT_FALSE((*second)->carried().has_value());

  EXPECT_FALSE((*second)->placeholders_on());  // nothing connected

  // Placeholders only while the filter's mount stands over the root: connected without a
  // mount, nothing would ever fetch their bytes.
  struct Connection final : SyncRootConnection {
    explicit Connection(bool mounted) : mounted_(mounted) {}
    bool mounted() const override { return mounted_; }
    bool mounted_;
  };
  for (const bool mounted : {false, true}) {
    // Drops the connection of the round before; in the first round there is none to drop.
    state.disconnect();
    ASSERT_TRUE(state.connect([&]() -> Result<Connected> {
      return Connected{std::make_unique<Connection>(mounted), nullptr};
    }));
    EXPECT_EQ(state.is_mounted(), mounted);
    // Opened again in each round, so that the folder asked below was opened under this round's
    // connection.
    ASSERT_TRUE(open_shelf_folder(state, root, store, "Notes", "Shelf1", std::nullopt).ok());
    EXPECT_EQ((*state.shelf_folder("Notes"))->placeholders_on(), mounted);
  }
  state.disconnect();

  // Disconnecting does not close the shelf, so the rename is still refused; it goes through after
  // close_shelf.
  EXPECT_EQ(rename_open_aware(state, root, "Notes", "Journal").error(),
            "shelf folder Notes is open");
  state.close_shelf("Notes");
  EXPECT_EQ(rename_open_aware(state, root, "Notes", "Journal").value(), true);
  EXPECT_EQ(state.shelf_folder("Notes").error(), "shelf folder Notes is not open");
}

}  // namespace
}  // namespace tg::mirror_shell
