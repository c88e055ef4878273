/*
 * Checks the staging commands' answers as text, success and refusal alike. The first test uses a
 * state with no shelf, so the wording of a refusal shows which check ran first. The second
 * registers a fixture's shelf as "Notes", fills its staging folder by hand, and then lists,
 * restores, cleans and confirms in turn; its steps share those files, so their order matters.
 */
#include "mirror_shell/staging_commands.h"

#include <gtest/gtest.h>

#include "staging/shelf_folder.h"
#include "staging/staged_names.h"
#include "staging_support.h"
#include "sys/sha256.h"

namespace tg::mirror_shell {
namespace {

using mirror::testing::ShelfFixture;

// The "error: " prefix keeps a refusal apart from a success, since both can be a quoted JSON
// string, such as "busy" and "left".
std::string said(const Result<nlohmann::ordered_json>& answer) {
  return answer ? answer->dump() : "error: " + answer.error();
}

TEST(StagingCommands, NotAHashComesBeforeTheFolderLookup) {
  MirrorState state;
  const std::string upper(64, 'A');
  // One value has the right length but upper-case digits; the others are one character short of
  // and one past 64.
  for (const std::string& sha : {upper, std::string(63, 'a'), std::string(65, 'a')}) {
    EXPECT_EQ(said(take_file(state, "Closed", std::string(32, '0'), sha)), "error: not a hash");
    EXPECT_EQ(said(take_staged(state, "Closed", "x", sha)), "error: not a hash");
    EXPECT_EQ(said(confirm(state, "Closed", std::string(32, '0'), sha)), "error: not a hash");
  }
  // A well-formed hash gets past the first check, so the missing folder is now what is reported.
  EXPECT_EQ(said(take_file(state, "Closed", "x", std::string(64, 'a'))),
            "error: shelf folder Closed is not open");
  EXPECT_EQ(said(staging_listing(state, "Closed")), "error: shelf folder Closed is not open");
}

TEST(StagingCommands, AnswersAndTheRefusalForm) {
  ShelfFixture f;
  MirrorState state;
  state.put_shelf("Notes", f.shelf);
  auto& s = f.scratch;
  // The name carries the digest of "w", the same text written to the file below, which is why the
  // listing expects `matches` to be true.
  const std::string staged = mirror::staging::staged_name(
      "Shelf1", "n1", mirror::sys::short_digest("w"), f.shelf->next_tag(), "a.md");
  s.write("root/.staging/" + staged, "w");
  s.write("root/.staging/zz-foreign", "f");
  // This temp name belongs to "Other", and the listing expected below leaves it out.
  s.write("root/.staging/" + mirror::staging::temp_name("Other", "1"), "o");
  const std::string temp = mirror::staging::temp_name("Shelf1", "2");
  s.write("root/.staging/" + temp, "t");
  s.write("root/Notes/a.md", "there");

  EXPECT_EQ(said(staging_listing(state, "Notes")),
            nlohmann::ordered_json::array({{{"kind", "displaced"},
                                            {"name", staged},
                                            {"note", "n1"},
                                            {"fileName", "a.md"},
                                            {"text", "w"},
                                            {"matches", true},
                                            {"large", false}},
                                           {{"kind", "temp"}, {"name", temp}},
                                           {{"kind", "foreign"}, {"name", "zz-foreign"}}})
                .dump());
  const Result<nlohmann::ordered_json> exists = restore_staged(state, "Notes", staged, "a.md");
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error(), "\"exists\"");
  {
    // The open stream is what makes the file busy; append mode keeps its content, and the end of
    // the block closes it so the next clean succeeds.
    std::ofstream held(s.path("root/.staging/" + temp), std::ios::app);
    const Result<nlohmann::ordered_json> busy = clean_staged(state, "Notes", temp, false);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), "\"busy\"");
    // Four letters plus two quotes: the refusal is itself JSON text.
    EXPECT_EQ(busy.error().size(), 6u);
  }
  EXPECT_EQ(said(clean_staged(state, "Notes", temp, false)), "null");
  EXPECT_EQ(said(settle(state, "Notes", {}, {})), "null");
  EXPECT_EQ(said(confirm(state, "Notes", f.id("root/Notes/a.md"),
                         mirror::sys::hex_lower(mirror::sys::sha256("there")))),
            "\"left\"");
  EXPECT_EQ(said(take_file(state, "Notes", f.id("root/Notes/a.md"),
                           mirror::sys::hex_lower(mirror::sys::sha256("there")))),
            "error: files are not carried");
}

}  // namespace
}  // namespace tg::mirror_shell
