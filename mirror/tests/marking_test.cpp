/*
 * Runs the marking and dehydrating functions on real files in a scratch folder, then reads the
 * outcome back through an attributes handle. The pure decisions are checked by table first, then
 * pending state, metadata, marking, dropping of bytes and finally the folder watcher. Tests that
 * need a given starting state write the record directly with make_placeholder, so a row can begin
 * pinned, out of sync or without an identity. An identity ties the parts together: it stands in
 * the record, is compared with the hash of the bytes, and names the stored copy.
 */
#include "files/marking.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "cloudfiles/placeholder.h"
#include "sys/entry_ops.h"
#include "sys/sha256.h"
#include "test_support.h"
#include "watch/folder_watch.h"
#include "watch/quiet_writes.h"

namespace tg::mirror::files {
namespace {

using sys::ConfirmOutcome;
using sys::MarkDecision;
using testing::Scratch;

// A content identity is the SHA-256 of all the bytes as 64 lower-case hex digits. Stored copies in
// DehydrateTable use the same text as their file name.
std::string identity_of(const std::string& bytes) {
  return sys::hex_lower(sys::sha256(bytes));
}

// Has the shape of a content identity but is not computed from any bytes written here, so a test
// that gets it back knows it came from the record and not from hashing.
const std::string kId = std::string(64, 'a');

// The wanted identity is kId in each row, while the content read and the recorded identity vary.
// Content that is absent or different means leave, whatever the record says. The two deciders part
// on one row only: for a plain file with the right content, decide_identity converts and
// decide_if_placeholder leaves.
TEST(CloudFiles, DecideTable) {
  struct Case {
    const char* name;
    bool placeholder;
    std::string placeholder_identity;
    std::optional<std::string> content;
    MarkDecision identity_says;
    MarkDecision if_placeholder_says;
  };
  // Differs from kId in the case of one letter. The row expects update, not in_sync, so recorded
  // identities are compared exactly and a wrongly cased one is rewritten.
  std::string upper = kId;
  upper[0] = 'A';
  const Case cases[] = {
      {"no content", true, kId, std::nullopt, MarkDecision::leave, MarkDecision::leave},
      {"other content", true, kId, std::string(64, 'b'), MarkDecision::leave, MarkDecision::leave},
      {"plain file", false, "", kId, MarkDecision::convert, MarkDecision::leave},
      {"same identity", true, kId, kId, MarkDecision::in_sync, MarkDecision::in_sync},
      {"no identity", true, "", kId, MarkDecision::update, MarkDecision::update},
      {"upper-case identity", true, upper, kId, MarkDecision::update, MarkDecision::update},
      {"identity with a tail", true, kId + "x", kId, MarkDecision::update, MarkDecision::update},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields are identity, size, placeholder and present. Size 1 and present stay fixed
    // because the rows do not vary them.
    sys::PlaceholderState state{c.placeholder_identity, 1, c.placeholder, true};
    EXPECT_EQ(sys::decide_identity(state, c.content, kId), c.identity_says);
    EXPECT_EQ(sys::decide_if_placeholder(state, c.content, kId), c.if_placeholder_says);
  }
}

// Makes `path` a placeholder with these fields, bypassing the guards.
void make_placeholder(const std::string& path, const std::string& identity, cloudfiles::Pin pin,
                      bool in_sync) {
  const int fd = open(path.c_str(), O_RDWR);
  // A fatal assertion in a helper returns from the helper only, so the calling test carries on
  // after a failure here.
  ASSERT_GE(fd, 0);
  cloudfiles::Change change;
  change.identity = identity;
  change.pin = pin;
  change.mark_in_sync = in_sync;
  ASSERT_EQ(*cloudfiles::convert_to_placeholder(fd, change, std::nullopt),
            cloudfiles::Outcome::done);
  close(fd);
}

// Pending needs a placeholder that is not in sync, and then either a note or a 64-character
// content identity. A note counts with an empty identity; a file recorded as "xyz" does not, and a
// plain file does not even when it is called a note.
TEST(CloudFiles, PendingTable) {
  Scratch s;
  struct Case {
    const char* name;
    bool placeholder;
    std::string identity;
    bool in_sync;
    bool note;
    bool pending;
  };
  const Case cases[] = {
      {"plain file", false, "", false, true, false},
      {"in sync", true, kId, true, false, false},
      {"note not in sync", true, "", false, true, true},
      {"file with a content identity", true, kId, false, false, true},
      {"file with another identity", true, "xyz", false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each row keeps the record made for one row from reaching the next.
    const std::string path = s.write("f" + std::to_string(n++), "bytes");
    if (c.placeholder) make_placeholder(path, c.identity, cloudfiles::Pin::unspecified, c.in_sync);
    sys::SysResult<sys::Handle> h = sys::open_attributes(path);
    ASSERT_TRUE(h);
    EXPECT_EQ(sys::pending_of(*h, c.note), c.pending);
    // The walk's single read answers the same as the two separate questions.
    sys::SysResult<sys::StateAndPending> both = sys::state_and_pending(*h, c.note);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->pending, c.pending);
    EXPECT_EQ(both->state, *sys::placeholder_state(*h));
    EXPECT_EQ(both->state.placeholder, c.placeholder);
  }
}

TEST(CloudFiles, StateAndPendingAnswerTheFileTheHandleHoldsWhateverItsNameNowReaches) {
  Scratch s;
  const std::string path = s.write("held.md", "bytes");
  make_placeholder(path, kId, cloudfiles::Pin::unspecified, false);
  sys::SysResult<sys::Handle> h = sys::open_attributes(path);
  ASSERT_TRUE(h);
  // ASSERT macros can only be used in functions returning void, so the lambda uses EXPECT and
  // falls back to an empty state, which then fails the comparison at the call.
  const auto answer = [&] {
    sys::SysResult<sys::StateAndPending> both = sys::state_and_pending(*h, false);
    EXPECT_TRUE(both);
    return both ? std::make_pair(both->state, both->pending)
                : std::make_pair(sys::PlaceholderState{}, false);
  };
  // Size 5 is the length of "bytes". It is pending without being a note because kId has the form
  // of a content identity.
  EXPECT_EQ(answer(), std::make_pair(sys::PlaceholderState{kId, 5, true, true}, true));
  // Marked in sync under the open handle: the answer follows its record.
  {
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    cloudfiles::Change change;
    change.mark_in_sync = true;
    EXPECT_EQ(*cloudfiles::update_placeholder(fd, change, std::nullopt), cloudfiles::Outcome::done);
    close(fd);
  }
  EXPECT_EQ(answer(), std::make_pair(sys::PlaceholderState{kId, 5, true, true}, false));
  // Written to since: no longer in sync, so pending again.
  {
    // One appended byte takes the size from 5 to 6. The recorded identity stays kId although the
    // content has changed; only the in-sync mark stops holding.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, "!", 1), 1);
    close(fd);
  }
  const auto held = std::make_pair(sys::PlaceholderState{kId, 6, true, true}, true);
  EXPECT_EQ(answer(), held);
  // The name now reaches a plain file, then another placeholder: the handle's own file answers.
  ASSERT_EQ(rename(path.c_str(), s.path("away.md").c_str()), 0);
  // Each file put under the old name has its own size, 11 bytes here and 9 for the placeholder
  // below, so an answer looked up by name could not pass for the held file's 6.
  s.write("held.md", "other words");
  EXPECT_EQ(answer(), held);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(sys::create_placeholder(s.path(), "held.md", std::string(64, 'b'), 9));
  EXPECT_EQ(answer(), held);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(answer(), held) << "no entry by that name at all";
}

TEST(CloudFiles, InformationStateAndMetadata) {
  Scratch s;
  const std::string plain = s.write("plain", "x");
  sys::SysResult<sys::Handle> h = sys::open_attributes(plain);
  ASSERT_TRUE(h);
  // Asking for placeholder details of a plain file is an error, whereas placeholder_state succeeds
  // and reports placeholder as false.
  EXPECT_EQ(sys::placeholder_info(*h).error().hresult, 0x80070178u);
  EXPECT_FALSE(sys::placeholder_state(*h)->placeholder);

  // A file whose record cannot be read and whose mode denies reading: a placeholder, absent.
  const std::string closed = s.write("closed", "x");
  // Mode 0200 leaves only the owner's write bit.
  ASSERT_EQ(chmod(closed.c_str(), 0200), 0);
  h = sys::open_attributes(closed);
  EXPECT_TRUE(sys::placeholder_state(*h)->placeholder);
  EXPECT_FALSE(sys::placeholder_state(*h)->present);

  ASSERT_TRUE(sys::create_placeholder(s.path(), "p.bin", kId, 5000));
  h = sys::open_attributes(s.path("p.bin"));
  sys::SysResult<sys::PlaceholderInfo> info = sys::placeholder_info(*h);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identity, kId);
  EXPECT_EQ(info->in_sync, sys::in_sync_state);
  EXPECT_EQ(info->on_disk, 0);
  EXPECT_EQ(*sys::placeholder_state(*h), (sys::PlaceholderState{kId, 5000, true, false}));
  // The file has no bytes on disk to hash, so the size and identity must come from its record. The
  // two stars unwrap the result and then the optional inside it.
  EXPECT_EQ(**hash_present_file(*h, sys::cloud_placeholders()), (ContentHash{5000, kId}));
  EXPECT_EQ(sys::create_placeholder(s.path(), "q", std::string(101, 'x'), 1).error().hresult,
            0x80070057u);

  // Metadata shows the recorded mode and the pin state; read-only changes the recorded mode.
  const std::string note = s.write("n.md", "words");
  make_placeholder(note, "", cloudfiles::Pin::unpinned, true);
  sys::set_read_only(note, true);
  h = sys::open_attributes(note);
  sys::SysResult<sys::EntryStat> st = sys::stat_entry(*h);
  EXPECT_TRUE(st->placeholder);
  EXPECT_TRUE(st->unpinned);
  EXPECT_TRUE(st->read_only);
  struct stat backing {};
  // A plain stat shows the real mode. It must keep the owner's write bit while stat_entry reports
  // read-only, because the flag lives in the record.
  ASSERT_EQ(stat(note.c_str(), &backing), 0);
  EXPECT_NE(backing.st_mode & S_IWUSR, 0u) << "the owner keeps writing the record";
  // The handle opened earlier is used again on purpose: stat_entry has to see the change without a
  // reopen.
  sys::set_read_only(note, false);
  EXPECT_FALSE(sys::stat_entry(*h)->read_only);
}

// The mode is set to 0444 before the conversion, so converting, pinning and marking all have to
// work on a note without write bits, and must leave it read-only.
TEST(CloudFiles, ReadOnlyNoteIsPinnedAndMarkedInSync) {
  Scratch s;
  const std::string note = s.write("n.md", "a note");
  ASSERT_EQ(chmod(note.c_str(), 0444), 0);
  convert_to_placeholder(note, PlaceholderKind::note);
  sys::SysResult<sys::Handle> h = sys::open_attributes(note);
  ASSERT_TRUE(sys::placeholder_info(*h));
  const std::string id = sys::file_id_text(*h)->id;
  ASSERT_EQ(pin_and_mark_in_sync(note, id, identity_of("a note")), ConfirmOutcome::marked);
  sys::SysResult<sys::PlaceholderInfo> info = sys::placeholder_info(*h);
  EXPECT_EQ(info->pin, sys::pin_pinned);
  EXPECT_EQ(info->in_sync, sys::in_sync_state);
  EXPECT_TRUE(sys::stat_entry(*h)->read_only);
  // Another id, other content, a missing file.
  EXPECT_EQ(pin_and_mark_in_sync(note, std::string(32, '0'), identity_of("a note")),
            ConfirmOutcome::left);
  EXPECT_EQ(pin_and_mark_in_sync(note, id, identity_of("other")), ConfirmOutcome::left);
  EXPECT_EQ(pin_and_mark_in_sync(s.path("gone.md"), id, identity_of("a note")),
            ConfirmOutcome::left);
}

// The calls build on each other: the first needs the file still plain, to show that
// decide_if_placeholder does not convert it, and the last needs the placeholder made by the
// second.
TEST(CloudFiles, UpdateConvertsUpdatesAndMarks) {
  Scratch s;
  const std::string bytes = "file bytes";
  const std::string id = identity_of(bytes);
  const std::string path = s.write("f.bin", bytes);
  EXPECT_EQ(update_placeholder(path, id, std::nullopt, sys::decide_if_placeholder),
            ConfirmOutcome::left);
  EXPECT_EQ(update_placeholder(path, id, std::nullopt, sys::decide_identity),
            ConfirmOutcome::marked);
  sys::SysResult<sys::Handle> h = sys::open_attributes(path);
  EXPECT_EQ(sys::placeholder_info(*h)->identity, id);
  EXPECT_EQ(sys::placeholder_info(*h)->in_sync, sys::in_sync_state);
  EXPECT_EQ(update_placeholder(path, identity_of("else"), std::nullopt, sys::decide_identity),
            ConfirmOutcome::left);
}

// A write between hashing and marking: the file is left, never marked over bytes not hashed.
TEST(CloudFiles, AWriteBetweenHashAndMarkLeavesTheFile) {
  Scratch s;
  const std::string bytes(100, 'q');
  const std::string path = s.write("f.bin", bytes);
  // An old time, so that the write below moves it whatever the clock's grain.
  const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(path.c_str(), old), 0);
  struct WriteOnSecondRead : sys::faults::Hook {
    std::string path;
    int reads = 0;
    // Returning 0 injects no failure, so the hook only counts the reads and slips in its write.
    int fail(const sys::faults::Site& site) override {
      // The size stays 100, so comparing sizes could not reveal this write; the modification time
      // does move.
      if (site.call == sys::faults::Call::read && ++reads == 2) {
        // Another program overwrites the bytes after they were read, keeping the size.
        const int fd = open(path.c_str(), O_WRONLY);
        (void)!pwrite(fd, "Z", 1, 0);
        close(fd);
      }
      return 0;
    }
  } hook;
  hook.path = path;
  sys::faults::ScopedHook installed(hook);
  EXPECT_EQ(update_placeholder(path, identity_of(bytes), std::nullopt, sys::decide_identity),
            ConfirmOutcome::left);
  // Without a second read the overwrite would not have happened, and the result above would prove
  // nothing.
  EXPECT_GE(hook.reads, 2);
}

// Bytes are dropped only when the file is unpinned, in sync, has bytes on disk, and has a stored
// copy of the same size. The first five rows each break one of these; the last meets them all.
TEST(CloudFiles, DehydrateTable) {
  Scratch s;
  const std::string bytes = "stored bytes";
  const std::string id = identity_of(bytes);
  const std::string store = s.mkdir("store");
  struct Case {
    const char* name;
    cloudfiles::Pin pin;
    bool in_sync;
    bool dehydrated_first;
    std::string stored;  // empty: nothing stored
    bool dropped;
  };
  const Case cases[] = {
      {"pinned", cloudfiles::Pin::pinned, true, false, bytes, false},
      {"not in sync", cloudfiles::Pin::unpinned, false, false, bytes, false},
      {"no bytes on disk", cloudfiles::Pin::unpinned, true, true, bytes, false},
      {"stored copy missing", cloudfiles::Pin::unpinned, true, false, "", false},
      {"stored copy of another size", cloudfiles::Pin::unpinned, true, false, bytes + "!", false},
      {"unpinned, in sync, stored", cloudfiles::Pin::unpinned, true, false, bytes, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = s.write("f" + std::to_string(n++), bytes);
    make_placeholder(path, id, c.pin, c.in_sync);
    // The rows share one identity and so one store file name; a copy left by the previous row
    // would spoil the "stored copy missing" row. Removing a file that is not there is no error.
    std::filesystem::remove(store + "/" + id);
    if (!c.stored.empty()) s.write("store/" + id, c.stored);
    const StoreProbeFn probe = [&](std::string_view identity) {
      return sys::store_probe(store, identity);
    };
    if (c.dehydrated_first) {
      // This first drop must succeed, so that the call under test finds nothing left to drop and
      // answers false.
      ASSERT_EQ(*dehydrate_file(path, probe), true);
    }
    sys::SysResult<bool> dropped = dehydrate_file(path, probe);
    ASSERT_TRUE(dropped) << dropped.error().message();
    EXPECT_EQ(*dropped, c.dropped);
    sys::SysResult<sys::Handle> h = sys::open_attributes(path);
    EXPECT_EQ(sys::placeholder_state(*h)->present, !(c.dropped || c.dehydrated_first));
  }
  // The store's own answers.
  EXPECT_FALSE(sys::store_probe(store, "../x").is_file);
  // Agreement needs a known on-disk size and identity, a full-length identity, and a stored
  // regular file. "short" is refused although it matches itself on both sides.
  EXPECT_TRUE(sys::store_agrees(id, sys::OnDisk{bytes.size(), id}, {true, bytes.size()}));
  EXPECT_FALSE(sys::store_agrees(id, std::nullopt, {true, bytes.size()}));
  EXPECT_FALSE(sys::store_agrees("short", sys::OnDisk{1, "short"}, {true, 1}));
  EXPECT_FALSE(sys::store_agrees(id, sys::OnDisk{bytes.size(), id}, {false, bytes.size()}));
}

// Waits until the watchers have not read anything for half a second.
void watcher_settles() {
  // Compares the read count with that of half a second before and returns once they are equal.
  // After 60 rounds, about 30 seconds, it returns even if reads are still going on.
  std::uint64_t reads = watch::reads_so_far();
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t now = watch::reads_so_far();
    if (std::exchange(reads, now) == now) return;
  }
}

// Both files exist before the watch starts, so creating them is not counted, while the conversion
// runs under the watch and its record writes could be.
TEST(CloudFiles, TheLayersOwnRecordWritesAreNotOutsideChanges) {
  Scratch s;
  const std::string note = s.write("root/shelf/a.md", "words");
  const std::string other = s.write("root/shelf/b.md", "words");
  auto counters = std::make_shared<watch::ChangeCounters>();
  Result<watch::FolderWatch> watching = watch::start_watch(s.path("root"), counters);
  ASSERT_TRUE(watching) << watching.error();
  convert_to_placeholder(note, PlaceholderKind::note);
  // A zero count means something only after the watcher has had time to read its events; checked
  // at once, it could pass merely by being early.
  watcher_settles();
  EXPECT_EQ(counters->changes.load(), 0u);
  // An outside program's change is counted.
  s.write("root/shelf/b.md", "edited");
  for (int i = 0; i < 2000 && counters->changes.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One edit may be reported as several events, so the count has a lower bound only. The loop
  // above waits up to 20 seconds for the first.
  EXPECT_GE(counters->changes.load(), 1u);
  (void)other;
  watch::stop_watch(*watching);
}

}  // namespace
}  // namespace tg::mirror::files
