/*
 * Checks the hashing of open files, of files named by path and of placeholders, the copy that
 * verifies what it wrote, and the cache that spares a second hash. Each test works on real files
 * in its own scratch folder and compares the result with an identity computed over the whole
 * string at once. Where a failure or a proof that nothing was read is needed, a FaultScript gives
 * system calls their outcome for as long as its ScopedHook lives. Several tests give the listing,
 * the placeholder state and the disk different sizes, so that the answer shows which of them was
 * used.
 */
#include "files/hashing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "files/content.h"
#include "files/hash_cache.h"
#include "sys/file_io.h"
#include "sys/sha256.h"
#include "test_support.h"

namespace tg::mirror::files {
namespace {

using sys::faults::Call;
using testing::FaultScript;
using testing::Scratch;

// Written out, not computed, so that the empty-file check does not rest on the same sha256 code it
// tests. The placeholder rows also use it as an identity in the accepted form.
const std::string empty_identity =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string identity_of(const std::string& bytes) {
  return sys::hex_lower(sys::sha256(bytes));
}

// A placeholder layer that says every file is a placeholder with the given state.
class FakePlaceholders final : public sys::PlaceholderReader {
 public:
  // The handle is ignored, so the state may contradict the real file behind it. The tests rely on
  // that.
  explicit FakePlaceholders(sys::PlaceholderState state) : state_(std::move(state)) {}
  sys::SysResult<sys::PlaceholderState> state(const sys::Handle&) const override { return state_; }

 private:
  sys::PlaceholderState state_;
};

TEST(Hashing, OpenFileFromItsStart) {
  Scratch scratch;
  // Three whole pieces and one byte: a loop that lost the short last piece would get both the size
  // and the hash wrong.
  const std::string bytes(3 * sys::hash_piece_bytes + 1, 'x');
  sys::SysResult<sys::Handle> file =
      sys::open_entry(scratch.write("f.bin", bytes), sys::OpenMode::read_file);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*hash_open_file(*file), (ContentHash{bytes.size(), identity_of(bytes)}));
  sys::SysResult<sys::Handle> empty =
      sys::open_entry(scratch.write("e.bin", ""), sys::OpenMode::read_file);
  EXPECT_EQ(*hash_open_file(*empty), (ContentHash{0, empty_identity}));
}

TEST(Hashing, PresentFilesAreReadPlaceholdersAreTrusted) {
  Scratch scratch;
  const std::string path = scratch.write("f.bin", "on disk");
  sys::SysResult<sys::Handle> file = sys::open_entry(path, sys::OpenMode::read_file);
  ASSERT_TRUE(file.ok());
  // The outer star opens the SysResult, the inner one the optional: a call can succeed and still
  // have no answer.
  EXPECT_EQ(**hash_present_file(*file), (ContentHash{7, identity_of("on disk")}));

  std::string upper = empty_identity;
  // Still the full length, but with an upper-case letter in it, which is enough for the identity
  // to be refused.
  upper[5] = 'C';
  // The disk holds 7 bytes and the state claims 4096, so the size in an answer tells whether it
  // came from the bytes or from the placeholder.
  const struct {
    std::string identity;
    bool present;
    std::optional<ContentHash> answer;
  } rows[] = {
      // Not wholly on disk: the identity is trusted only in its exact form; no byte is read.
      {empty_identity, false, ContentHash{4096, empty_identity}},
      {upper, false, std::nullopt},
      {empty_identity.substr(1), false, std::nullopt},
      {"", false, std::nullopt},
      // Wholly on disk: always hashed, whatever the identity says.
      {empty_identity, true, ContentHash{7, identity_of("on disk")}},
  };
  for (const auto& row : rows) {
    const FakePlaceholders placeholders({row.identity, 4096, true, row.present});
    FaultScript script;
    // Reads fail in the rows that are not present, so a right answer there cannot have come from
    // the bytes. The last row hashes a handle already read to its end above, so it also needs
    // hashing to begin at offset 0.
    script.on({Call::read, "", row.present ? 0 : EIO});
    // Declared after the script, so it is destroyed first and never outlives the rules it uses.
    sys::faults::ScopedHook hook(script);
    sys::SysResult<std::optional<ContentHash>> hash = hash_present_file(*file, placeholders);
    // An identity that is not trusted is no error: the call succeeds with an empty optional.
    ASSERT_TRUE(hash.ok()) << row.identity;
    EXPECT_EQ(*hash, row.answer) << row.identity;
  }
}

TEST(Hashing, ByPathRetriesABusyFile) {
  Scratch scratch;
  const std::string path = scratch.write("held.bin", "held");
  {
    FaultScript script;
    script.on({Call::open, "held.bin", EBUSY});
    sys::faults::ScopedHook hook(script);
    EXPECT_EQ(hash_file_at_path(path), std::nullopt);
    // Each wait doubles the one before, and after the fifth the busy file is given up without an
    // answer.
    EXPECT_EQ(script.waits, (std::vector<long long>{20, 40, 80, 160, 320}));  // 620 ms in all
  }
  {
    FaultScript script;
    // Four refusals only: the fifth open succeeds, within the waits allowed above.
    script.on({Call::open, "held.bin", EBUSY, 4});
    sys::faults::ScopedHook hook(script);
    EXPECT_EQ(hash_file_at_path(path), (ContentHash{4, identity_of("held")}));
  }
  {
    FaultScript script;
    script.on({Call::read, "", EIO});
    sys::faults::ScopedHook hook(script);
    // A read error, a file that stays busy and a missing file all give the same empty answer, so a
    // caller cannot tell them apart.
    EXPECT_EQ(hash_file_at_path(path), std::nullopt);
  }
  EXPECT_EQ(hash_file_at_path(scratch.path("missing")), std::nullopt);
}

TEST(CopyVerified, CopiesAndChecks) {
  Scratch scratch;
  const std::string bytes(sys::hash_piece_bytes * 2 + 3, 'c');
  const std::string source = scratch.write("store/b", bytes);
  auto copied = copy_verified(source, scratch.path("copy"), identity_of(bytes));
  ASSERT_TRUE(copied.ok()) << copied.error().text;
  EXPECT_EQ(*copied, bytes.size());
  EXPECT_EQ(scratch.read("copy"), bytes);

  // The destination must be new: nothing is overwritten.
  copied = copy_verified(source, scratch.path("copy"), identity_of(bytes));
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().text, "File exists (0x800700B7)");
  copied = copy_verified(scratch.path("none"), scratch.path("copy2"), identity_of(bytes));
  ASSERT_FALSE(copied.ok());
  // A source that cannot be opened must not leave an empty destination behind.
  EXPECT_FALSE(scratch.exists("copy2"));
}

TEST(CopyVerified, AlteredStoredBytesLeaveNoCopy) {
  Scratch scratch;
  const std::string source = scratch.write("store/b", "altered in the store");
  // The expected identity belongs to other bytes, so every call succeeds and only the comparison
  // of hashes can fail the copy.
  auto copied = copy_verified(source, scratch.path("copy"), identity_of("what was stored"));
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().text, "the bytes changed while they were copied");
  // This flag sets a mismatch of bytes apart from a failed system call, for which it stays false.
  EXPECT_TRUE(copied.error().changed);
  // Only the store folder is left: neither the copy nor a temporary file beside it.
  EXPECT_EQ(scratch.names(), std::vector<std::string>{"store"});
}

TEST(CopyVerified, ASourceChangedDuringTheCopyFails) {
  Scratch scratch;
  const std::string bytes(sys::hash_piece_bytes * 3, 'a');
  const std::string source = scratch.write("src", bytes);
  FaultScript script;
  // After the first piece is read, another program rewrites the rest of the file.
  script.on({Call::read, "", 0, 1}).on({Call::read, "", 0, 1, [&] {
                                          // The new contents have the old length, so a check of
                                          // the size alone would not notice the change.
                                          scratch.write("src", std::string(bytes.size(), 'b'));
                                        }});
  sys::faults::ScopedHook hook(script);
  auto copied = copy_verified(source, scratch.path("copy"), identity_of(bytes));
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().text, "the bytes changed while they were copied");
  EXPECT_FALSE(scratch.exists("copy"));
}

TEST(CopyVerified, WriteFailuresLeaveWhatWasWritten) {
  Scratch scratch;
  const std::string bytes(sys::hash_piece_bytes * 2, 'w');
  const std::string source = scratch.write("src", bytes);
  FaultScript script;
  // The first write goes through and the second finds the disk full.
  script.on({Call::write, "", 0, 1}).on({Call::write, "", ENOSPC, 1});
  sys::faults::ScopedHook hook(script);
  auto copied = copy_verified(source, scratch.path("copy"), identity_of(bytes));
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().text, "No space left on device (0x80070070)");
  EXPECT_FALSE(copied.error().changed);
  // Unlike a mismatch, a failed write does not remove the destination: one whole piece of the two
  // stays, and the caller has to deal with it.
  EXPECT_EQ(scratch.read("copy").size(), sys::hash_piece_bytes);
}

// A scratch file and the listing a scan would make of it.
ListedFile listing(const std::string& path) {
  // The file must exist already, since both results are used without a check.
  sys::SysResult<sys::EntryStat> st = sys::stat_entry(*sys::open_attributes(path));
  return ListedFile{st->size, st->modified_ns, st->changed_ns};
}

TEST(HashCache, SettledFilesAreHashedOnce) {
  Scratch scratch;
  const std::string path = scratch.write("pic.png", "picture bytes");
  // The 1000 is the largest size that is hashed; the 13 bytes here are well below it.
  CarriedFiles carried{scratch.path("store"), 1000, {}};
  const ListedFile listed = listing(path);
  const std::string reference = content_reference(identity_of("picture bytes"), 13);

  // Just written: hashed, answered, but not kept, since it may still be written within the
  // grain of the clock.
  EXPECT_EQ(hash_scanned_file(carried, "id1", path, listed), reference);
  EXPECT_EQ(carried.hashes.size(), 0u);

  // Two seconds later it is kept, and the next scan reads no byte.
  carried.hashes.now_ns = [&] {
    // Exactly settle_ns after the later of the two times, so this also fixes the boundary: a file
    // of just that age counts as settled.
    return std::max(listed.modified_ns, listed.changed_ns) + settle_ns;
  };
  EXPECT_EQ(hash_scanned_file(carried, "id1", path, listed), reference);
  EXPECT_EQ(carried.hashes.size(), 1u);
  FaultScript script;
  // From here the file cannot be opened, so a reference can only come from the cache; no hits
  // shows that no open was even tried.
  script.on({Call::open, "pic.png", EACCES});
  {
    sys::faults::ScopedHook hook(script);
    EXPECT_EQ(hash_scanned_file(carried, "id1", path, listed), reference);
    EXPECT_EQ(script.hits(), 0);
    // A listing that moved in any of its three values is hashed again (and here refused).
    for (const ListedFile& moved : {ListedFile{14, listed.modified_ns, listed.changed_ns},
                                    ListedFile{13, listed.modified_ns + 1, listed.changed_ns},
                                    ListedFile{13, listed.modified_ns, listed.changed_ns + 1}}) {
      EXPECT_EQ(hash_scanned_file(carried, "id1", path, moved), std::nullopt);
    }
    EXPECT_EQ(hash_scanned_file(carried, "id2", path, listed), std::nullopt);  // a new id
  }
}

TEST(HashCache, LargeGrownAndPlaceholderFiles) {
  Scratch scratch;
  CarriedFiles carried{scratch.path("store"), 10, {}};
  // Runs settle_ns ahead, so files written a moment ago count as settled and an empty cache below
  // cannot be put down to their age.
  carried.hashes.now_ns = [] { return HashCache::wall_clock_ns() + settle_ns; };
  // One byte over the limit of 10.
  const std::string big = scratch.write("big.bin", std::string(11, 'b'));
  EXPECT_EQ(hash_scanned_file(carried, "big", big, listing(big)), std::nullopt);

  // Grown by one byte between the listing and the hash: no answer, nothing kept.
  const std::string grown = scratch.write("grown.bin", "12345");
  // Taken while the file has 5 bytes; the hash then meets 6 and must not be filed under the old
  // listing.
  const ListedFile before = listing(grown);
  scratch.write("grown.bin", "123456");
  EXPECT_EQ(hash_scanned_file(carried, "grown", grown, before), std::nullopt);
  EXPECT_EQ(carried.hashes.size(), 0u);

  // A placeholder not on disk answers its identity and its size without reading.
  const FakePlaceholders placeholders({empty_identity, 5, true, false});
  FaultScript script;
  script.on({Call::read, "", EIO});
  sys::faults::ScopedHook hook(script);
  // The path leads to a file of 6 bytes, yet the reference says 5, the size in the placeholder's
  // state.
  EXPECT_EQ(hash_scanned_file(carried, "ph", grown, ListedFile{5, 1, 1}, placeholders),
            content_reference(empty_identity, 5));
  const FakePlaceholders bad({"not an identity", 5, true, false});
  EXPECT_EQ(hash_scanned_file(carried, "bad", grown, ListedFile{5, 1, 1}, bad), std::nullopt);
}

}  // namespace
}  // namespace tg::mirror::files
