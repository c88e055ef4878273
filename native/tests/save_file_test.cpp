// Writing where the person chose: a text is written only to the exact path the calling
// window's last save dialog answered, once, within ten minutes, and a write that fails leaves
// no partial file. The grants give the dialog and the write to the main window alone, so the
// tray panel cannot reach them.
#include "app/save_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/app_context.h"

namespace tg::shell {
namespace {

namespace fs = std::filesystem;
using Clock = ChosenPaths::Clock;

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SaveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tg-save-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  ChosenPaths chosen_;
  const Clock::time_point now_ = Clock::now();
};

TEST_F(SaveFile, WritesTheChosenPathOnceAndNothingElse) {
  const fs::path file = root_ / "Plan.md";
  chosen_.chosen("main", file.string(), now_);
  auto other = write_chosen_file(chosen_, "main", (root_ / "Other.md").string(), "x", now_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kNotChosen);
  EXPECT_FALSE(fs::exists(root_ / "Other.md"));
  // A refused path does not use up the choice; the chosen one is written byte for byte.
  const std::string words = "# Plan\n\xF0\x9F\x8C\xBF words\r\n";
  ASSERT_TRUE(write_chosen_file(chosen_, "main", file.string(), words, now_));
  EXPECT_EQ(read(file), words);
  auto again = write_chosen_file(chosen_, "main", file.string(), "second", now_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kNotChosen);
  EXPECT_EQ(read(file), words);
}

TEST_F(SaveFile, AChoiceIsTheWindowsOwnAndLastsTenMinutes) {
  const std::string file = (root_ / "Plan.md").string();
  chosen_.chosen("main", file, now_);
  EXPECT_FALSE(write_chosen_file(chosen_, "tray", file, "x", now_)) << "another window's choice";
  EXPECT_FALSE(
      write_chosen_file(chosen_, "main", file, "x", now_ + kChoiceLife + std::chrono::seconds(1)));
  chosen_.chosen("main", file, now_);
  ASSERT_TRUE(write_chosen_file(chosen_, "main", file, "x", now_ + kChoiceLife));
  // A later dialog replaces the earlier answer; a canceled one leaves nothing to write.
  chosen_.chosen("main", file, now_);
  chosen_.chosen("main", (root_ / "B.md").string(), now_);
  EXPECT_FALSE(write_chosen_file(chosen_, "main", file, "x", now_));
  chosen_.canceled("main");
  EXPECT_FALSE(write_chosen_file(chosen_, "main", (root_ / "B.md").string(), "x", now_));
  EXPECT_FALSE(fs::exists(root_ / "B.md"));
}

TEST_F(SaveFile, AWriteThatFailsLeavesNoPartialFile) {
  // The chosen name is taken by a folder with something in it: the rename into place fails.
  const fs::path file = root_ / "Plan.md";
  fs::create_directory(file);
  std::ofstream(file / "inside.txt") << "kept";
  chosen_.chosen("main", file.string(), now_);
  auto written = write_chosen_file(chosen_, "main", file.string(), "new words", now_);
  EXPECT_FALSE(written);
  EXPECT_EQ(read(file / "inside.txt"), "kept");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left beside it";
}

TEST(SaveFileGrants, TheDialogAndTheWriteAreTheMainWindowsAlone) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  for (const char* key : {"plugin:dialog|save", "plugin:fs|write_file"}) {
    EXPECT_TRUE(context->acl.allows(key, "main")) << key;
    EXPECT_FALSE(context->acl.allows(key, "tray")) << key;
  }
}

}  // namespace
}  // namespace tg::shell
