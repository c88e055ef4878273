// The asset protocol's scope on real folders: the file actually opened is what is judged.
#include "framework/asset_scope.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tg::fw {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/tg-scope-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  ~Folder() { fs::remove_all(root_); }
  fs::path file(const fs::path& relative, std::string_view text = "bytes") const {
    fs::create_directories((root_ / relative).parent_path());
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the path is returned.
    std::ofstream(root_ / relative) << text;
    return root_ / relative;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(AssetScope, OpensOnlyRegularFilesWhoseRealPathIsInside) {
  Folder folder;
  const fs::path files = folder.root() / "data" / "files";
  folder.file("data/files/b/abc");
  folder.file("data/files/t/abc/cover-color");
  folder.file("data/secret");
  folder.file("data/shallow/top");
  folder.file("data/shallow/deep/below");
  // Two links in opposite directions: one lies inside the allowed folder and leads out, the other
  // lies outside and leads in. The target decides, so only the second opens.
  fs::create_symlink(folder.root() / "data/secret", files / "link-out");
  fs::create_symlink(files / "b/abc", folder.root() / "data/link-in");
  ::mkfifo((files / "fifo").c_str(), 0600);

  AssetScope scope;
  ASSERT_TRUE(scope.allow_directory(files, true));
  // Without the flag only direct children open, so shallow/top passes and shallow/deep/below does
  // not.
  ASSERT_TRUE(scope.allow_directory(folder.root() / "data/shallow", false));
  struct Row {
    fs::path path;
    bool opens;
  };
  // b/../../secret climbs from files/b to files and then to data, so it names data/secret, outside
  // the scope. Nothing writes to the fifo, so an open that waited for a writer would hang here.
  for (const Row& row : std::initializer_list<Row>{
           {files / "b/abc", true},
           {files / "t/abc/cover-color", true},
           {files / "b/../../secret", false},
           {files / "link-out", false},
           {folder.root() / "data/link-in", true},  // the file reached is inside
           {files / "b", false},                    // a folder
           {files / "fifo", false},
           {files / "missing", false},
           {folder.root() / "data/shallow/top", true},
           {folder.root() / "data/shallow/deep/below", false},
           {"relative/path", false},
       }) {
    auto opened = scope.open(row.path);
    EXPECT_EQ(opened.ok(), row.opens) << row.path;
    // The caller owns the descriptor that a successful open returns.
    if (opened) ::close(*opened);
  }
}

TEST(AssetScope, AMissingFolderCannotBeAllowed) {
  AssetScope scope;
  auto allowed = scope.allow_directory("/tmp/tg-scope-no-such-folder", true);
  ASSERT_FALSE(allowed);
  EXPECT_EQ(allowed.error(), "/tmp/tg-scope-no-such-folder: No such file or directory");
}

}  // namespace
}  // namespace tg::fw
