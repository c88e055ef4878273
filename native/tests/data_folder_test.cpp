/*
 * Checks on real files in a temporary folder that make_folder creates missing parents, accepts a
 * folder already there and names the path and the system's reason when a file is in the way.
 */
#include "lib/data_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace tg::shell {
namespace {

namespace fs = std::filesystem;

TEST(DataFolder, FoldersAreMadePrivateAndAFileInTheWayIsAnError) {
  char pattern[] = "/tmp/tg-data-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path data = root / "home" / ".tesselgrove";
  ASSERT_TRUE(make_folder(data / "files", 0700));
  ASSERT_TRUE(make_folder(data / "files", 0700)) << "a folder already there is fine";
  struct stat info {};
  ASSERT_EQ(::stat((data / "files").c_str(), &info), 0);
  // The mask drops the file-type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  std::ofstream(root / "blocked") << "a file";
  auto blocked = make_folder(root / "blocked", 0700);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), (root / "blocked").string() + ": File exists");
  auto below = make_folder(root / "blocked" / "webview", 0700);
  ASSERT_FALSE(below);
  // Here the file is a parent, not the target itself, so the system's reason differs from the one
  // above.
  EXPECT_EQ(below.error(), (root / "blocked" / "webview").string() + ": Not a directory");
  fs::remove_all(root);
}

}  // namespace
}  // namespace tg::shell
