/*
 * Checks path handling as pure text: the paths in the tables need not exist, and apart from the
 * working directory nothing is looked up on disk.
 */
#include "sys/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tg::mirror::sys {
namespace {

// Repeated slashes, "." and a trailing slash vanish, and ".." removes the name before it, so
// "c/.." cancels out; above the root it stays at "/". An empty path stays empty and does not
// become the working directory.
TEST(Paths, LongPathIsAbsoluteAndLexical) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  const struct {
    const char* in;
    std::string out;
  } rows[] = {
      {"/a//b/./c/../d/", "/a/b/d"},
      {"/", "/"},
      {"/..", "/"},
      {"/a/b/../../..", "/"},
      {"", ""},
      {"rel/x", here == "/" ? "/rel/x" : here + "/rel/x"},
      {".", here},
  };
  for (const auto& row : rows) EXPECT_EQ(long_path(row.in), row.out) << row.in;
  EXPECT_EQ(plain_path("/a/b"), "/a/b");
}

// A path lies within itself, and slashes at the end of the base do not matter.
TEST(Paths, WithinComparesWholeNamesAndCase) {
  const struct {
    const char* path;
    const char* base;
    bool within;
  } rows[] = {
      {"/m/shelf", "/m/shelf", true},
      {"/m/shelf/a.md", "/m/shelf/", true},
      {"/m/shelf/x/y", "/m/shelf//", true},
      {"/m/shelf2/a.md", "/m/shelf", false},  // a sibling whose name merely begins the same
      {"/m/Shelf/a.md", "/m/shelf", false},   // names differ by case on these file systems
      {"/m", "/m/shelf", false},
      {"/anything", "/", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_within(row.path, row.base), row.within) << row.path << " in " << row.base;
  }
  EXPECT_TRUE(same_path_text("/m/a", "/m/a"));
  EXPECT_FALSE(same_path_text("/m/a", "/m/A"));
}

// The root splits into "/" and ".", and a bare name gets "." as its parent, so neither part is
// empty. Splitting does not tidy the parent: "//a//b" keeps "//a".
TEST(Paths, SplitAndJoin) {
  const struct {
    const char* in;
    const char* parent;
    const char* name;
  } rows[] = {
      {"/a/b", "/a", "b"}, {"/a/b/", "/a", "b"}, {"/b", "/", "b"},
      {"b", ".", "b"},     {"/", "/", "."},      {"//a//b", "//a", "b"},
  };
  for (const auto& row : rows) {
    const PathParts parts = split_path(row.in);
    EXPECT_EQ(parts.parent, row.parent) << row.in;
    EXPECT_EQ(parts.name, row.name) << row.in;
  }
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
}

}  // namespace
}  // namespace tg::mirror::sys
