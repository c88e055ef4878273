/*
 * Checks the commands that plan and carry out the erasing of a shelf's folder. The first test
 * covers the readers of their JSON arguments, which take an object or a positional array. The
 * second runs the plan and the erase on a scratch directory, going from refused names through a
 * folder that does not exist to a real one. There MirrorState decides the outcome: the same erase
 * is refused while the shelf is open and succeeds once it is closed.
 */
#include "mirror_shell/erase_commands.h"

#include <gtest/gtest.h>

#include "staging/shelf_folder.h"
#include "sys/handle.h"
#include "sys/sha256.h"
#include "test_support.h"

namespace tg::mirror_shell {
namespace {

using mirror::testing::Scratch;
using nlohmann::json;

TEST(EraseCommands, ReadsOwnedInBothForms) {
  // The counts are compared only where ok is true.
  struct Case {
    const char* body;
    std::size_t files;
    std::size_t dirs;
    bool ok;
  };
  // As an array the first element is the files and the second the dirs. Either may be left out, so
  // [{"a": "d"}] gives one file and no dirs, but a third element is an error even when it is
  // empty.
  const Case cases[] = {
      {"{}", 0, 0, true},
      {"[]", 0, 0, true},
      {R"({"files": {"a": "d1", "b": "d2"}, "dirs": ["x"]})", 2, 1, true},
      {R"({"file": {"a": 1}, "dirs": null})", 0, 0, true},  // other keys are ignored
      {R"([{"a": "d"}, ["x", "y"]])", 1, 2, true},
      {R"([{"a": "d"}])", 1, 0, true},
      {R"({"files": {"a": 1}})", 0, 0, false},  // a number as a value
      {R"({"dirs": [1]})", 0, 0, false},
      {R"([{}, [], []])", 0, 0, false},  // more than two elements
      {R"("files")", 0, 0, false},
  };
  for (const Case& c : cases) {
    auto owned = read_owned(json::parse(c.body));
    // Ends the test on a mismatch, because the lines below read through the result and need it to
    // hold a value.
    ASSERT_EQ(owned.ok(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(owned->files.size(), c.files) << c.body;
    EXPECT_EQ(owned->dirs.size(), c.dirs) << c.body;
  }
  // An absent argument and a JSON null both mean an empty list, while a list holding anything but
  // strings, such as [1], is an error.
  EXPECT_TRUE(read_for_good(nullptr)->empty());
  const json null_value;
  EXPECT_TRUE(read_for_good(&null_value)->empty());
  const json list = json::parse(R"(["a", "b/c"])");
  EXPECT_EQ(*read_for_good(&list), (std::vector<std::string>{"a", "b/c"}));
  const json wrong = json::parse("[1]");
  EXPECT_FALSE(read_for_good(&wrong));
}

TEST(EraseCommands, NamesOpenFoldersAndAnswers) {
  Scratch s;
  const std::filesystem::path root = s.mkdir("root");
  MirrorState state;

  // Both commands must refuse the name themselves, since either can be called without the other.
  for (const char* bad : {".staging", "..", "a/b", ""}) {
    auto plan = plan_shelf_erase(root, bad, {});
    ASSERT_FALSE(plan) << bad;
    EXPECT_EQ(plan.error(), "not a shelf's folder");
    auto erased = erase_shelf(state, root, bad, {}, {});
    ASSERT_FALSE(erased) << bad;
    EXPECT_EQ(erased.error(), "not a shelf's folder");
  }
  // A well-formed name whose folder does not exist: an empty plan, and zeros.
  auto plan = plan_shelf_erase(root, "Nothing", {});
  ASSERT_TRUE(plan) << plan.error();
  // Compared as text: the page is given the members in this order.
  EXPECT_EQ(plan_json(*plan).dump(),
            R"({"files":0,"bytes":0,"hidden":[],"more_hidden":0,"only":0,"too_big":[]})");
  auto nothing = erase_shelf(state, root, "Nothing", {}, {});
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(outcome_json(*nothing).dump(),
            R"({"deleted":0,"deleted_for_good":0,"recycled":false})");

  // An open folder is refused and touched not; closed, it goes.
  s.mkdir("root/Shelf");
  s.write("root/Shelf/a.md", "a");
  auto handle = mirror::sys::open_attributes(s.path("root/Shelf/a.md"));
  ASSERT_TRUE(handle);
  mirror::erase::Owned owned;
  // An owned file is keyed by its file id, not its path, and the value is the hex SHA-256 of its
  // content. The digest must therefore be of the same "a" that was written above.
  owned.files[mirror::sys::file_id_text(*handle)->id] =
      mirror::sys::hex_lower(mirror::sys::sha256("a"));
  // The entry alone makes the shelf count as open, even with no folder object behind it.
  state.put_shelf("Shelf", nullptr);
  auto refused = erase_shelf(state, root, "Shelf", owned, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the folder is still open");
  EXPECT_TRUE(s.exists("root/Shelf/a.md"));
  ASSERT_TRUE(state.close_shelf("Shelf"));
  // The arguments are those of the refused call, so closing the shelf is the only difference. The
  // folder itself goes too, although owned lists no dirs.
  auto erased = erase_shelf(state, root, "Shelf", owned, {});
  ASSERT_TRUE(erased) << erased.error();
  EXPECT_EQ(outcome_json(*erased).dump(), R"({"deleted":1,"deleted_for_good":0,"recycled":false})");
  EXPECT_FALSE(s.exists("root/Shelf"));
}

}  // namespace
}  // namespace tg::mirror_shell
