// The stored files: the key rule, the part files, reads, listings, the sweep, removal guarded
// by the listing's times, touching and the room left, on real folders.
#include "transport/mod/stored.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support.h"
#include "syscall_spy.h"
#include "transport/mod/folder_fd.h"
#include "transport/mod/keys.h"
#include "transport/mod/store_commands.h"

namespace tg::transport {
namespace {

using namespace testing;

// Sixty-four characters like kHex but different, so "b/" + kHex2 is a second valid key for the
// tests that need two payloads.
const std::string kHex2 = std::string(63, 'b') + "c";

// A key is "b/" and exactly 64 lowercase hex digits, or "t/", the same digits and one name. The
// rows pin the edges of that name: "." and ".." are refused while "...-" passes, and the ending
// ".part" is refused in lower case only, so "a.pa" and "cover.PART" are accepted. Stored names
// must not end in ".part" because a payload still being uploaded lies under its name plus that
// ending.
TEST(KeyRule, AcceptsExactlyTheTwoShapes) {
  struct Row {
    std::string key;
    bool accepted;
  };
  for (const Row& row : {
           Row{"b/" + kHex, true},
           Row{"b/" + std::string(63, 'a'), false},
           Row{"b/" + std::string(63, 'a') + "A", false},
           Row{"b/" + kHex + "/", false},
           Row{"/b/" + kHex, false},
           Row{"t/" + kHex + "/cover-color", true},
           Row{"t/" + kHex + "/a.pa", true},
           Row{"t/" + kHex + "/...-", true},
           Row{"t/" + kHex + "/.part", false},
           Row{"t/" + kHex + "/cover.part", false},
           Row{"t/" + kHex + "/cover.PART", true},
           Row{"t/" + kHex + "/", false},
           Row{"t/" + kHex + "/..", false},
           Row{"t/" + kHex + "/.", false},
           Row{"t/" + kHex + "/a b", false},
           Row{"t/" + kHex + "/caf\xC3\xA9", false},
           Row{"t/" + kHex + "/a/b", false},
           Row{"t/" + kHex, false},
           Row{"b/" + kHex + "/x", false},
           Row{"x/" + kHex, false},
           Row{"", false},
       }) {
    auto key = check_payload_key(row.key);
    EXPECT_EQ(key.ok(), row.accepted) << row.key;
    if (!key.ok()) {
      // The message repeats the refused key unchanged, even when it is empty or holds bytes
      // outside ASCII.
      EXPECT_EQ(key.error(), "not a stored payload's key: " + row.key);
    }
  }
}

// A file that is missing or cannot be opened reads as an empty string, so comparing with non-empty
// text also proves that the file exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes straight to the disk, past the key rule and the part files, so a test can plant names the
// store would refuse. The stream is a temporary: it is closed at the end of the statement, and the
// bytes can be read by the next line.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The helpers fold success and failure into one string, so a test compares a result or an error
// message with a single EXPECT_EQ. GoogleTest builds the fixture anew for each test, which gives
// each one its own scratch folder.
class StoredFiles : public ::testing::Test {
 protected:
  // Dereferences the result without a check, so the text must be a valid key; refused keys are
  // passed as plain strings to files_touch and files_remove instead.
  PayloadKey key(const std::string& text) { return *check_payload_key(text); }
  std::string write(const std::string& k, std::uint64_t offset, const std::string& bytes) {
    auto written = write_part(app_.files(), key(k), offset, Payload().raw(bytes));
    return written ? std::to_string(*written) : written.error();
  }
  std::string commit(const std::string& k, std::uint64_t total) {
    auto done = commit_part(app_.files(), key(k), total);
    return done ? "ok" : done.error();
  }
  // An answer starts with the stored file's whole size as eight little-endian bytes, followed by
  // the bytes read. Three bytes from offset 2 of "wxyz12" therefore come out as "6:yz1".
  std::string read(const std::string& k, std::uint64_t offset, std::uint32_t length) {
    GrowableAnswer answer;
    auto done = read_stored(app_.files(), key(k), offset, length, answer);
    if (!done) return done.error();
    return std::to_string(u64_at(answer.buffer().view())) + ":" +
           as_text(answer.buffer().view().subspan(8));
  }
  std::vector<std::string> listed() {
    auto files = files_stored(app_.data_folder());
    EXPECT_TRUE(files.ok()) << files.error();
    std::vector<std::string> rels;
    for (const auto& file : *files) rels.push_back(file.rel + "=" + std::to_string(file.size));
    // Folder iteration has no fixed order, so the entries are sorted before they are compared.
    std::ranges::sort(rels);
    return rels;
  }
  // Leaves the access time alone and splits the milliseconds for the kernel: 1'700'000'000'123
  // becomes 1'700'000'000 seconds and 123'000'000 nanoseconds. A negative time with a fraction
  // would give negative nanoseconds, which utimensat refuses.
  void set_mtime_ms(const fs::path& path, std::int64_t ms) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  ScratchApp app_;
  const std::string b_ = "b/" + kHex;
  const std::string t_ = "t/" + kHex + "/cover";
};

TEST_F(StoredFiles, UploadsInSlicesAndCommitsWhole) {
  EXPECT_EQ(write(b_, 0, "abcd"), "4");
  EXPECT_EQ(write(b_, 0, "wxyz"), "4");  // a second start empties the part
  // A slice must start where the part ends. The refused slice leaves the part at 4 bytes, so the
  // next one at offset 4 is taken and makes it 6.
  EXPECT_EQ(write(b_, 5, "!"), "the part is 4 bytes, not 5: a slice out of order");
  EXPECT_EQ(write(b_, 4, "12"), "6");
  EXPECT_EQ(read(b_, 0, 10), "No such file or directory");  // parts are never read
  EXPECT_EQ(commit(b_, 7), "the part is 6 bytes, not the 7 written");
  EXPECT_TRUE(fs::exists(app_.files() / "b" / (kHex + ".part")));  // left for a retry
  EXPECT_EQ(commit(b_, 6), "ok");
  EXPECT_FALSE(fs::exists(app_.files() / "b" / (kHex + ".part")));
  EXPECT_EQ(slurp(app_.files() / "b" / kHex), "wxyz12");
  EXPECT_EQ(read(b_, 2, 3), "6:yz1");
  // Reading at the end, past it or for no bytes is no error: the answer is the size with nothing
  // after it.
  EXPECT_EQ(read(b_, 6, 3), "6:");
  EXPECT_EQ(read(b_, 99, 3), "6:");
  EXPECT_EQ(read(b_, 0, 0), "6:");
  // A new upload of the same key replaces the stored file only when committed.
  EXPECT_EQ(write(b_, 0, "new"), "3");
  EXPECT_EQ(read(b_, 0, 10), "6:wxyz12");
  EXPECT_EQ(commit(b_, 3), "ok");
  EXPECT_EQ(read(b_, 0, 10), "3:new");
  // The store's folder is open to its owner alone, mode 0700.
  const auto mode = fs::status(app_.files() / "b").permissions();
  EXPECT_EQ(mode, fs::perms::owner_all);
}

TEST_F(StoredFiles, EdgesOfWritingCommittingAndAborting) {
  // Only a slice at offset 0 creates a part, so a later offset with no part on the disk fails as a
  // missing file.
  EXPECT_EQ(write(b_, 10, "x"), "No such file or directory");
  // An empty payload still needs its one empty slice, since that makes the part which the commit
  // moves into place.
  EXPECT_EQ(write(t_, 0, ""), "0");
  EXPECT_EQ(commit(t_, 0), "ok");
  EXPECT_EQ(read(t_, 0, 5), "0:");
  // The first commit used up the part, so a repeated one finds nothing and leaves the stored file
  // as it is.
  EXPECT_EQ(commit(t_, 0), "No such file or directory");
  EXPECT_EQ(write(b_, 0, "abc"), "3");
  ASSERT_TRUE(abort_part(app_.files(), key(b_)).ok());
  EXPECT_FALSE(fs::exists(app_.files() / "b" / (kHex + ".part")));
  EXPECT_TRUE(abort_part(app_.files(), key(b_)).ok());  // nothing there is fine
  // Here even the folder that would hold the part is missing, and aborting still succeeds.
  EXPECT_TRUE(abort_part(app_.files(), key("t/" + kHex2 + "/x")).ok());
}

// Both the stored name and its part name are links to a file outside, so reading, writing,
// committing and touching each meet one. The unchanged "secret" shows that no write went through.
TEST_F(StoredFiles, NeverFollowsALinkPlantedInTheStore) {
  ScratchFolder outside;
  put(outside.path() / "secret", "secret");
  fs::create_directories(app_.files() / "b");
  fs::create_symlink(outside.path() / "secret", app_.files() / "b" / kHex);
  fs::create_symlink(outside.path() / "secret", app_.files() / "b" / (kHex + ".part"));
  EXPECT_EQ(read(b_, 0, 10), "Too many levels of symbolic links");
  EXPECT_EQ(write(b_, 0, "overwritten"), "Too many levels of symbolic links");
  EXPECT_EQ(commit(b_, 6), "Too many levels of symbolic links");
  EXPECT_EQ(files_touch(app_.data_folder(), b_).error(), "Too many levels of symbolic links");
  EXPECT_EQ(slurp(outside.path() / "secret"), "secret");
  // A linked folder below the store is refused the same way.
  fs::create_directories(outside.path() / "hex");
  fs::create_directories(app_.files() / "t");
  fs::create_symlink(outside.path() / "hex", app_.files() / "t" / kHex);
  // Linux answers "Not a directory", and not the link error above, when a link is opened as a
  // folder without following it.
  EXPECT_EQ(write(t_, 0, "x"), "Not a directory");
  EXPECT_TRUE(fs::is_empty(outside.path() / "hex"));
}

TEST_F(StoredFiles, OpeningSweepsPartsAndListsOnlyStoredFiles) {
  put(app_.files() / "b" / kHex, "1234");
  put(app_.files() / "b" / "x.part", "half");
  put(app_.files() / "t" / kHex / "cover", "12");
  put(app_.files() / "t" / kHex / "y.part", "half");
  fs::create_directories(app_.files() / "t" / kHex / "z.part");
  put(app_.files() / "elsewhere", "not below b or t");
  set_mtime_ms(app_.files() / "b" / kHex, 1'700'000'000'123);
  // Listed before the store is opened, while the parts still lie there: the listing itself leaves
  // them out and does not depend on the sweep.
  const auto before = listed();
  EXPECT_EQ(before, (std::vector<std::string>{"b/" + kHex + "=4", "t/" + kHex + "/cover=2"}));
  auto opened = files_open(app_.data_folder());
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->root, app_.files().string());
  EXPECT_FALSE(fs::exists(app_.files() / "b" / "x.part"));
  EXPECT_FALSE(fs::exists(app_.files() / "t" / kHex / "y.part"));
  // The sweep removes files only; a folder whose name ends in ".part" stays.
  EXPECT_TRUE(fs::is_directory(app_.files() / "t" / kHex / "z.part"));
  EXPECT_EQ(listed(), before);
  const auto json = to_json(*opened).dump();
  // The time keeps its milliseconds: 123 set above comes back as the last three digits.
  EXPECT_NE(json.find("{\"rel\":\"b/" + kHex + "\",\"size\":4,\"modifiedAt\":1700000000123}"),
            std::string::npos)
      << json;
  // A search from the back limited to position 0 matches only at the start, so this checks that
  // "root" is the first field.
  EXPECT_EQ(json.rfind("{\"root\":\"", 0), 0u);
}

TEST_F(StoredFiles, ListingAnEmptyOrMissingStoreIsEmptyAndNamesAreMadeReadable) {
  auto opened = files_open(app_.data_folder());
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->files.empty());
  put(app_.files() / "t" / kHex / "caf\xE9", "x");
  // The lone byte E9 is not valid UTF-8 and is listed as U+FFFD, the bytes EF BF BD. Such a listed
  // name no longer spells the name on the disk.
  EXPECT_EQ(listed(), (std::vector<std::string>{"t/" + kHex + "/caf\xEF\xBF\xBD=1"}));
}

// The times run parallel to the keys, and a file whose time differs from the listed one is kept
// without an error. A key with no time, because the entry is null, the list is shorter or there is
// no list, is removed without that check.
TEST_F(StoredFiles, RemovesOnlyWhatIsUnchangedSinceItsListing) {
  const std::string other = "b/" + kHex2;
  put(app_.files() / "b" / kHex, "1");
  put(app_.files() / "b" / kHex2, "2");
  set_mtime_ms(app_.files() / "b" / kHex, 124);
  set_mtime_ms(app_.files() / "b" / kHex2, 124);
  using Times = std::optional<std::vector<std::optional<std::uint64_t>>>;
  EXPECT_TRUE(files_remove(app_.data_folder(), {b_}, Times{{123}}).ok());
  EXPECT_TRUE(fs::exists(app_.files() / "b" / kHex));  // touched since: kept
  EXPECT_TRUE(files_remove(app_.data_folder(), {b_, other}, Times{{124}}).ok());
  EXPECT_FALSE(fs::exists(app_.files() / "b" / kHex));
  EXPECT_FALSE(fs::exists(app_.files() / "b" / kHex2));  // past the end of listedAt
  put(app_.files() / "b" / kHex, "1");
  EXPECT_TRUE(files_remove(app_.data_folder(), {b_}, Times{{std::nullopt}}).ok());
  EXPECT_FALSE(fs::exists(app_.files() / "b" / kHex));
  EXPECT_TRUE(files_remove(app_.data_folder(), {b_, t_}, Times{{5}}).ok());  // missing: fine
  EXPECT_TRUE(files_remove(app_.data_folder(), {b_}, std::nullopt).ok());
  put(app_.files() / "b" / kHex2, "2");
  // The refused key comes first, and the removal stops there, so the valid key after it keeps its
  // file.
  auto refused = files_remove(app_.data_folder(), {"b/" + kHex + ".part", other}, std::nullopt);
  EXPECT_EQ(refused.error(), "not a stored payload's key: b/" + kHex + ".part");
  EXPECT_TRUE(fs::exists(app_.files() / "b" / kHex2));  // later keys untouched
  fs::create_directories(app_.files() / "b" / kHex);
  EXPECT_EQ(files_remove(app_.data_folder(), {b_}, std::nullopt).error(), b_ + ": Is a directory");
}

// A commit can land at any moment of a removal guarded by a listing's time: the file committed
// last must survive it, whatever the moment, and nothing of the removal may stay behind.
TEST_F(StoredFiles, ARemovalNeverDeletesAFileCommittedWhileItRuns) {
  enum class When { before_the_move, after_the_move };
  struct Row {
    const char* name;
    When when;
    std::string key;
  };
  const fs::path b_file = app_.files() / "b" / kHex;
  const fs::path t_file = app_.files() / "t" / kHex / "cover";
  for (const Row& row : {Row{"b, commit before the move", When::before_the_move, b_},
                         Row{"b, commit after the move", When::after_the_move, b_},
                         Row{"t, commit before the move", When::before_the_move, t_},
                         Row{"t, commit after the move", When::after_the_move, t_}}) {
    SCOPED_TRACE(row.name);
    const fs::path file = row.key == b_ ? b_file : t_file;
    put(file, "listed");
    set_mtime_ms(file, 1000);
    // Runs inside the removal's own rename. The new time, 2000, differs from the listed 1000, as
    // it would for a real later commit.
    auto commit_fresh = [&] {
      EXPECT_EQ(write(row.key, 0, "fresh"), "5");
      EXPECT_EQ(commit(row.key, 5), "ok");
      set_mtime_ms(file, 2000);
    };
    // Has to come before a hook is set, because clearing also drops the hooks.
    syscall_spy().clear();
    (row.when == When::before_the_move ? syscall_spy().before_next_rename
                                       : syscall_spy().after_next_rename) = commit_fresh;
    using Times = std::optional<std::vector<std::optional<std::uint64_t>>>;
    auto removed = files_remove(app_.data_folder(), {row.key}, Times{{1000}});
    // The hook refers to variables of this loop pass, so it is dropped before the ASSERT below can
    // leave the test.
    syscall_spy().clear();
    ASSERT_TRUE(removed.ok()) << removed.error();
    // This also fails if the hook never ran: the file would still carry its listed time of 1000,
    // be removed and read as empty.
    EXPECT_EQ(slurp(file), "fresh");
    EXPECT_EQ(listed().size(), 1u);
    // Counts the raw folder entries, since the listing leaves some names out and could hide a
    // leftover.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u) << "a private name was left behind";
    // The next row expects a single listed file, so this one must go first.
    fs::remove(file);
  }
}

// After a power cut, a committed file is there only when every folder on its way was flushed
// into its parent as it was made.
TEST_F(StoredFiles, EveryNewFolderOfTheStoreIsFlushedIntoItsParent) {
  fs::create_directories(app_.data_folder());
  syscall_spy().clear();
  EXPECT_EQ(write(t_, 0, "abc"), "3");
  EXPECT_EQ(commit(t_, 3), "ok");
  // Copied before the clear, which empties the spy's own list.
  const auto flushed = syscall_spy().flushed;
  syscall_spy().clear();
  // The spy records resolved paths from /proc, so the expected ones must be free of links as well.
  const fs::path data = fs::canonical(app_.data_folder());
  // Three folders are new, and each must be flushed into the one above: "files" into the data
  // folder, "t" into "files", and the hex folder into "t".
  for (const fs::path& parent : {data, data / "files", data / "files" / "t"}) {
    EXPECT_NE(std::ranges::find(flushed, parent), flushed.end())
        << parent << " holds a new folder and was never flushed";
  }
  // The folder the file was committed into, once the rename is done.
  EXPECT_NE(std::ranges::find(flushed, data / "files" / "t" / kHex), flushed.end());
}

TEST_F(StoredFiles, TouchSetsTheTimeOfExistingBytesOnly) {
  // Touching takes only "b/" keys; this one is a valid payload key and is still refused.
  EXPECT_EQ(files_touch(app_.data_folder(), t_).error(), "not a stored file's key");
  EXPECT_EQ(files_touch(app_.data_folder(), "b/" + kHex + "x").error(), "not a stored file's key");
  // A missing file is no error.
  EXPECT_TRUE(files_touch(app_.data_folder(), b_).ok());
  EXPECT_FALSE(fs::exists(app_.files()));  // nothing made
  put(app_.files() / "b" / kHex, "1");
  set_mtime_ms(app_.files() / "b" / kHex, 5000);
  ASSERT_TRUE(files_touch(app_.data_folder(), b_).ok());
  auto files = files_stored(app_.data_folder());
  ASSERT_EQ(files->size(), 1u);
  // Far above the 5000 set before, so the time must have been moved to the present.
  EXPECT_GT((*files)[0].modified_at, 1'600'000'000'000u);
}

TEST_F(StoredFiles, RoomIsThatOfTheFirstFolderThatExists) {
  // The data folder does not exist here either, so the search climbs to the scratch folder above
  // it.
  auto room = files_room(app_.data_folder() / "not" / "yet");
  ASSERT_TRUE(room.ok()) << room.error();
  EXPECT_GT(room->total, 0u);
  EXPECT_LE(room->free, room->total);
  EXPECT_EQ(to_json(*room).dump().rfind("{\"free\":", 0), 0u);
  // Climbing from a relative path never arrives at the root folder, so it can end without a folder
  // to measure.
  EXPECT_EQ(files_room("relative/path").error(), "the app's data folder is on no disk");
}

}  // namespace
}  // namespace tg::transport
