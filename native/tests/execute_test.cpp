#include "mirror_shell/execute.h"

#include <gtest/gtest.h>

#include "staging/shelf_folder.h"
#include "staging_support.h"

namespace tg::mirror_shell {
namespace {

using mirror::testing::AsDesktopUser;
using mirror::testing::ShelfFixture;

TEST(ExecuteAnswer, MembersInOrderAndAbsentOnesLeftOut) {
  using namespace mirror::staging;
  EXPECT_EQ(write_execute_answer(Done{}), R"({"status":"done"})");
  EXPECT_EQ(write_execute_answer(Refused{DiskRefusal::not_empty, {}}),
            R"({"status":"refused","reason":"not_empty"})");
  const Displaced displaced{"S~n~d~t~a.md", "n",  "a.md", std::string("\0file:x\n\"", 9),
                            true,           false};
  EXPECT_EQ(write_execute_answer(Done{std::nullopt, "0f", displaced}),
            R"({"status":"done","file":"0f","displaced":{"name":"S~n~d~t~a.md","note":"n",)"
            R"("fileName":"a.md","text":"\u0000file:x\n\"","matches":true,"large":false}})");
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
  EXPECT_EQ(execute_disk_op(state, "Notes", "").error(),
            "not a disk operation: EOF while parsing a value at line 1 column 0");
  const std::string mkdir = R"({"kind":"mkdir","folder":"F","at":["@root","Daily"]})";
  EXPECT_EQ(execute_disk_op(state, "Notes", mkdir).error(), "shelf folder Notes is not open");
  state.put_shelf("Notes", f.shelf);
  Result<std::string> made = execute_disk_op(state, "Notes", mkdir);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, R"({"status":"done","dir":")" + f.id("root/Notes/Daily") + R"("})");
  f.scratch.write("root/Notes/Daily/x.md", "x");
  EXPECT_EQ(*execute_disk_op(
                state, "Notes",
                R"(["rmdir","F",")" + f.id("root/Notes/Daily") + R"(",["@root","Daily"],false])"),
            R"({"status":"refused","reason":"not_empty"})");
  EXPECT_TRUE(state.close_shelf("Notes"));
  EXPECT_FALSE(state.close_shelf("Notes"));
}

}  // namespace
}  // namespace tg::mirror_shell
