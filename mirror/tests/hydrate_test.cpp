// The hydration service apart from any mount: the guards, the pieces a range is sent in, the
// statuses, the hydrator with a fake filter and a fake page, the keeper on a test clock, and
// whether a file may drop its bytes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cloudfiles/placeholder.h"
#include "hydrate/dehydrate.h"
#include "hydrate/fetch.h"
#include "hydrate/guards.h"
#include "hydrate/hydrator.h"
#include "hydrate/status.h"
#include "hydrate/transfer.h"
#include "hydrate_fakes.h"
#include "sync_root/sync_root.h"
#include "test_support.h"

namespace tg::mirror::hydrate {
namespace {

using testing::FakeFilter;
using testing::FakePage;
using testing::identity_of;
using testing::pattern_bytes;
using testing::Scratch;
using testing::TestClock;

// --- guards

TEST(Guards, DeleteAndRenameTable) {
  // Lower-case spelling, so only the .TrAsh row depends on normalize_root_path folding letters.
  const std::string R = "/home/u/tesselgrove";
  struct Case {
    const char* name;
    std::string source;
    std::optional<std::string> target;  // none: a delete
    bool allowed;
  };
  // The rows fix these rules: staging and a shelf's own .trash, which sits directly below the
  // shelf folder, may not be deleted or renamed, nor may anything inside them be deleted. A trash
  // entry may leave only for its own shelf, outside the trash: /s/.trash/a.md may become /s/a.md
  // but not /t/a.md or /s/.trash/b.md. Moving into a trash is allowed, even another shelf's.
  // Moving into staging is refused for a source inside the root, while a source outside it passes.
  const std::vector<Case> cases = {
      {"delete the staging folder", R + "/.staging", {}, false},
      {"delete inside staging", R + "/.staging/x/y.md", {}, false},
      {"delete a trash", R + "/s/.trash", {}, false},
      {"delete inside a trash", R + "/s/.trash/a.md", {}, false},
      {"delete a trash in any case", R + "/s/.TrAsh/a.md", {}, false},
      {"delete a note", R + "/s/notes/a.md", {}, true},
      {"delete a shelf folder", R + "/s", {}, true},
      {"delete the root", R, {}, true},
      {"delete outside", "/home/u/other/.staging", {}, true},
      {"a sibling named like the root", R + "x/.staging", {}, true},
      {".trash deeper than a shelf's own", R + "/s/notes/.trash/a.md", {}, true},
      {"trash entry to its own shelf", R + "/s/.trash/a.md", R + "/s/notes/a.md", true},
      {"trash entry to the shelf's top", R + "/s/.trash/a.md", R + "/s/a.md", true},
      {"trash entry to another shelf", R + "/s/.trash/a.md", R + "/t/a.md", false},
      {"trash entry to the root", R + "/s/.trash/a.md", R + "/a.md", false},
      {"trash entry within its trash", R + "/s/.trash/a.md", R + "/s/.trash/b.md", false},
      {"trash entry to another trash", R + "/s/.trash/a.md", R + "/t/.trash/a.md", false},
      {"trash entry out of the root", R + "/s/.trash/a.md", "/home/u/a.md", false},
      {"rename a trash itself", R + "/s/.trash", R + "/s/old", false},
      {"note into its shelf's trash", R + "/s/x.md", R + "/s/.trash/x.md", true},
      {"note into another shelf's trash", R + "/s/x.md", R + "/t/.trash/x.md", true},
      {"note into staging", R + "/s/x.md", R + "/.staging/x.md", false},
      {"anything out of staging", R + "/.staging/x.md", R + "/s/x.md", false},
      {"the staging folder renamed", R + "/.staging", R + "/staging", false},
      {"a shelf folder renamed", R + "/s", R + "/t", true},
      {"between shelves", R + "/s/a.md", R + "/t/a.md", true},
      {"from outside into staging", "/home/u/a.md", R + "/.staging/a.md", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Paths reach the guards in the normal form, as the callbacks make it.
    const std::string root = sync_root::normalize_root_path(R);
    // Without this step the .TrAsh row would compare unequal to .trash and the delete would be
    // allowed.
    const std::string source = sync_root::normalize_root_path(c.source);
    // An absent target selects the delete guard. An empty string could not carry that meaning as
    // clearly, hence the optional.
    if (c.target) {
      EXPECT_EQ(may_rename_under_root(root, source, sync_root::normalize_root_path(*c.target)),
                c.allowed);
    } else {
      EXPECT_EQ(may_delete_under_root(root, source), c.allowed);
    }
  }
}

TEST(Guards, PathsThatAreNotUtf8AreComparedAsBytes) {
  // A home folder whose name is not UTF-8 must not make every path empty (and so allowed).
  const std::string root = sync_root::normalize_root_path("/home/caf\xe9/TesselGrove");
  // The lone byte E9 is not valid UTF-8. It matches the same byte in the root, so the path counts
  // as inside and the staging rule refuses it.
  EXPECT_FALSE(may_delete_under_root(
      root, sync_root::normalize_root_path("/home/caf\xe9/TesselGrove/.staging/x")));
  // One byte differs, E8 for E9, so this path lies outside the root and the guard has nothing to
  // protect. Replacing undecodable bytes with a common substitute would make the two folders look
  // equal and fail here.
  EXPECT_TRUE(may_delete_under_root(
      root, sync_root::normalize_root_path("/home/caf\xe8/TesselGrove/.staging/x")));
  // Normalizing lowers the N and leaves the byte FF untouched, so the folder name comes back
  // usable even though it is not text.
  EXPECT_EQ(shelf_folder_of(root, sync_root::normalize_root_path(root + "/N\xffotes/a.md")),
            "n\xffotes");
  // The root itself lies in no shelf folder, which is reported as no value and not as an empty
  // name.
  EXPECT_EQ(shelf_folder_of(root, root), std::nullopt);
  // This path is passed without normalizing: the doubled slashes must not yield an empty folder
  // name.
  EXPECT_EQ(shelf_folder_of(root, root + "//s//a.md"), "s");
}

// --- pieces

TEST(TransferRanges, WorkedExamples) {
  struct Case {
    const char* name;
    // The range asked for, the file's size and the wanted piece size, all in bytes. The piece size
    // is a wish: it is rounded to whole 4096-byte blocks before use.
    std::uint64_t offset, length, size, piece;
    std::vector<Piece> pieces;
  };
  const std::uint64_t MiB = 1 << 20;
  // Only the start is widened to a block boundary; the end is merely clipped to the file. For
  // offset 5000 and length 100 the start drops to 4096 and the end stays 5100, giving 1004 bytes.
  // A piece size of 100 is raised to 4096 and 5000 is lowered to 4096, so 10000 bytes leave a last
  // piece of 10000 - 8192 = 1808. Emptiness is judged before widening: offset 5000 in a 5000-byte
  // file gives no piece, although widening it would have yielded 904 bytes.
  const std::vector<Case> cases = {
      {"inside one block", 5000, 100, 10000, MiB, {{4096, 1004}}},
      {"past the end of the file", 0, 8192, 5000, MiB, {{0, 5000}}},
      {"3 MiB + 1 byte whole",
       0,
       3 * MiB + 1,
       3 * MiB + 1,
       MiB,
       {{0, MiB}, {MiB, MiB}, {2 * MiB, MiB}, {3 * MiB, 1}}},
      {"at the end", 5000, 10, 5000, MiB, {}},
      {"beyond the end", 9000, 10, 5000, MiB, {}},
      {"nothing asked", 100, 0, 5000, MiB, {}},
      {"small pieces become blocks", 0, 10000, 10000, 100, {{0, 4096}, {4096, 4096}, {8192, 1808}}},
      {"pieces round down to blocks",
       0,
       10000,
       10000,
       5000,
       {{0, 4096}, {4096, 4096}, {8192, 1808}}},
      {"a length that overflows", 4096, ~0ull, 6000, MiB, {{4096, 1904}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the overflow row 4096 plus the largest 64-bit value would wrap round to 4095. The end has
    // to be held at the file size instead, leaving 6000 - 4096 = 1904 bytes.
    EXPECT_EQ(transfer_ranges(c.offset, c.length, c.size, c.piece), c.pieces);
  }
  // The 904 bytes between 4096 and 5000 are added to the length: 904 + 100 = 1004.
  EXPECT_EQ(widened_range(5000, 100), (Piece{4096, 1004}));
  // Adding those 904 bytes to the largest length would wrap to a small number, so the length stays
  // at the maximum.
  EXPECT_EQ(widened_range(5000, ~0ull), (Piece{4096, ~0ull}));
}

// --- statuses

TEST(Statuses, EachCaseAnswersItsStatusAndProgramsSeeItsErrno) {
  struct Case {
    Verdict verdict;
    std::uint32_t status;
    // The errno a program gets from its read or other call once the status has been translated; 0
    // means success.
    int seen;
  };
  // Several verdicts share one status on purpose of the table: a program cannot tell an expired
  // fetch from a refused one. Only refused_offline leads to ENETUNREACH, so a change that merges
  // it with refused would hide the offline case.
  const std::vector<Case> cases = {
      {Verdict::session_zero, 0xC000CF18, EACCES},
      {Verdict::no_identity, 0xC000CF12, EIO},
      {Verdict::nobody_told, 0xC000CF12, EIO},
      {Verdict::refused_offline, 0xC000CF11, ENETUNREACH},
      {Verdict::refused, 0xC000CF12, EIO},
      {Verdict::expired, 0xC000CF12, EIO},
      {Verdict::serving_failed, 0xC000CF12, EIO},
      {Verdict::dehydrate_denied, 0xC000CF18, EACCES},
      {Verdict::dehydrate_allowed, 0, 0},
      {Verdict::guard_refused, 0xC0000022, EACCES},
      {Verdict::guard_allowed, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.verdict));
    EXPECT_EQ(status_of(c.verdict), c.status);
    // Checks the two translations chained, verdict to status and status to errno, since a new
    // status unknown to the second would otherwise go unnoticed.
    EXPECT_EQ(cloudfiles::errno_for_status(status_of(c.verdict)), c.seen);
  }
}

// --- the hydrator

class HydratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist before start_hydrator runs, which fails on a missing store.
    store = scratch.mkdir("store");
    HydratorOptions options;
    // Ages of pending fetches are measured on the test clock, so half an hour passes without
    // waiting.
    options.now = clock.source();
    // No keeper runs by itself in these tests. They call keeper_turn by hand, which makes the
    // number and the moment of the turns exact.
    options.keeper_every = std::nullopt;
    auto started = start_hydrator(store, page, options);
    // A fatal failure in SetUp makes googletest skip the test body, so no test dereferences an
    // empty hydrator.
    ASSERT_TRUE(started) << started.error();
    hydrator = *started;
    // The filter stamps last_heard from the same clock as the hydrator, which lets the keeper test
    // compare the two for equality.
    filter->use_clock(&clock);
  }
  // The store names a file by the identity of its content. Storing alone answers nobody: a pending
  // fetch still needs serve with its id.
  void put(const std::string& bytes) { scratch.write("store/" + identity_of(bytes), bytes); }
  // Asks for the whole of a file of `bytes` under transfer key `transfer`.
  void ask(const std::string& bytes, std::uint64_t transfer,
           std::optional<std::string> folder = "notes",
           std::optional<std::uint32_t> session = std::nullopt) {
    FetchCall call;
    call.connection = filter;
    // Connection, transfer and request key. The fake filter looks fetches up by the second and
    // dehydration answers by the third; the factor of ten keeps the two from being mixed up.
    call.keys = {filter->connection_key(), transfer, transfer * 10};
    call.identity = identity_of(bytes);
    call.file_size = bytes.size();
    call.length = bytes.size();
    call.folder = std::move(folder);
    call.session = session;
    hydrator->ask(std::move(call));
  }

  // Members are destroyed in reverse order, so the fixture lets go of the hydrator before the
  // filter, the page, the clock and finally the scratch folder.
  Scratch scratch;
  std::string store;
  TestClock clock;
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::shared_ptr<FakeFilter> filter = std::make_shared<FakeFilter>();
  std::shared_ptr<Hydrator> hydrator;
};

TEST_F(HydratorTest, StoredBytesAreServedAtOnceWithoutAskingThePage) {
  const std::string bytes = pattern_bytes(3 * (1 << 20) + 1);
  put(bytes);
  ask(bytes, 1, std::nullopt);  // no shelf folder: still served
  // Serving happens on a worker, so the test has to wait for the bytes before it looks at the
  // record.
  const FakeFilter::Fetch fetch = filter->wait_bytes(1, bytes.size());
  EXPECT_FALSE(fetch.failed);
  EXPECT_EQ(fetch.bytes, bytes);
  // Three full pieces of 1 MiB and a last one of a single byte.
  EXPECT_EQ(fetch.pieces.size(), 4u);
  EXPECT_TRUE(page->asked().empty());
  // A stored file does not pass through the pending table, so there is no id left to answer or
  // expire.
  EXPECT_EQ(hydrator->pending_count(), 0u);
}

TEST_F(HydratorTest, OnlyAGivenSessionZeroIsRefused) {
  // In a container or a CI job every process may read session 0; the filter reports such a
  // process as having no session at all. Only kernel work arrives with a given 0.
  const std::string bytes = "session bytes";
  put(bytes);
  struct Case {
    const char* name;
    // Optional, because a given 0 and no session at all must lead to opposite answers.
    std::optional<std::uint32_t> session;
    bool served;
  };
  const std::vector<Case> cases = {
      {"session 0 given", 0u, false},
      {"no session", std::nullopt, true},
      {"a user's session", 4242u, true},
  };
  // Every case gets its own transfer key, 101 to 103, since one filter keeps the records of all
  // three.
  std::uint64_t transfer = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ask(bytes, ++transfer, "notes", c.session);
    // The wait ends on either outcome, so a wrong answer fails the checks below at once and does
    // not sit out the wait.
    const FakeFilter::Fetch fetch =
        filter->wait_for(transfer, [&](const auto& f) { return f.failed || f.bytes == bytes; });
    if (c.served) {
      EXPECT_EQ(fetch.bytes, bytes);
      EXPECT_FALSE(fetch.failed);
    } else {
      // The refusal comes although the bytes are stored: the session is judged before anything is
      // sent.
      EXPECT_EQ(fetch.failed, 0xC000CF18u);
      EXPECT_TRUE(fetch.bytes.empty());
    }
  }
  EXPECT_TRUE(page->asked().empty());
}

TEST_F(HydratorTest, RequestsThePageCannotTakeFailAtOnce) {
  const std::string bytes = "not stored";
  // An identity that is not a content identity (upper-case digits).
  FetchCall call;
  call.connection = filter;
  call.keys = {7, 1, 1};
  call.identity = identity_of(bytes);
  // The same digest in upper case. Identities double as file names in the store, so only one
  // spelling is accepted.
  for (char& c : call.identity) c = static_cast<char>(std::toupper(c));
  call.file_size = bytes.size();
  call.folder = "notes";
  hydrator->ask(call);
  EXPECT_EQ(filter->wait_failed(1).failed, 0xC000CF12u);
  // Outside any shelf folder nobody can be asked.
  ask(bytes, 2, std::nullopt);
  EXPECT_EQ(filter->wait_failed(2).failed, 0xC000CF12u);
  // The page could not be told.
  page->told = false;
  ask(bytes, 3);
  EXPECT_EQ(filter->wait_failed(3).failed, 0xC000CF12u);
  // Only the third request got as far as the page. The first two were turned down before it was
  // called.
  EXPECT_EQ(page->asked().size(), 1u);
  // A fetch the page could not be told of is taken out again; otherwise it would wait for an
  // answer that cannot come.
  EXPECT_EQ(hydrator->pending_count(), 0u);
}

TEST_F(HydratorTest, PendingFetchesAreAskedServedRefusedAndCancelled) {
  const std::string bytes = pattern_bytes(10000, 3);
  ask(bytes, 1);
  ask(bytes, 2);  // the same file again: its own id and its own request
  ask(bytes, 3);
  ask(bytes, 4);
  const auto asked = page->asked();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].folder, "notes");
  EXPECT_EQ(asked[0].sha256, identity_of(bytes));
  EXPECT_EQ(asked[0].size, bytes.size());
  // Ids grow in the order of asking.
  EXPECT_LT(asked[0].id, asked[1].id);
  EXPECT_EQ(hydrator->pending_count(), 4u);

  // The bytes go into the store first, because serve reads them from there.
  put(bytes);
  // True means the id named a pending fetch, which is thereby used up. It does not mean the bytes
  // have arrived, hence the wait that follows.
  EXPECT_TRUE(hydrator->serve(asked[0].id));
  EXPECT_EQ(filter->wait_bytes(1, bytes.size()).bytes, bytes);
  EXPECT_FALSE(hydrator->serve(asked[0].id));  // answered twice: the second finds nothing

  // The flag says whether the page is offline, and it alone decides between the two statuses seen
  // here.
  EXPECT_TRUE(hydrator->refuse(asked[1].id, true));
  EXPECT_EQ(filter->wait_failed(2).failed, 0xC000CF11u);
  EXPECT_TRUE(hydrator->refuse(asked[2].id, false));
  EXPECT_EQ(filter->wait_failed(3).failed, 0xC000CF12u);
  EXPECT_FALSE(hydrator->refuse(asked[2].id, false));

  // Cancelling goes by connection and transfer key, as the filter knows nothing of the page's ids.
  // The filter gets neither bytes nor a failure for it afterwards.
  hydrator->cancel(filter->connection_key(), 4);
  EXPECT_FALSE(hydrator->serve(asked[3].id));
  EXPECT_EQ(hydrator->pending_count(), 0u);
  EXPECT_TRUE(filter->fetch(4).bytes.empty());
  EXPECT_FALSE(filter->fetch(4).failed);
}

TEST_F(HydratorTest, IdsAreUniqueAcrossServicesOfTheProcess) {
  const std::string bytes = "ids";
  ask(bytes, 1);
  HydratorOptions options;
  options.keeper_every = std::nullopt;
  auto other_page = std::make_shared<FakePage>();
  // A second service on the same store and in the same process, with its own page and its own
  // pending fetches.
  auto other = start_hydrator(store, other_page, options);
  ASSERT_TRUE(other);
  FetchCall call;
  call.connection = filter;
  call.keys = {7, 2, 2};
  call.identity = identity_of(bytes);
  call.file_size = bytes.size();
  call.folder = "notes";
  (*other)->ask(call);
  ASSERT_EQ(page->asked().size(), 1u);
  ASSERT_EQ(other_page->asked().size(), 1u);
  const std::uint64_t old_id = page->asked()[0].id;
  EXPECT_NE(old_id, other_page->asked()[0].id);
  // An answer meant for the old service's fetch names nothing in the new one.
  EXPECT_FALSE((*other)->serve(old_id));
  // The stray answer must also leave the new service's own fetch waiting.
  EXPECT_EQ((*other)->pending_count(), 1u);
}

TEST_F(HydratorTest, AStoredCopyOfTheWrongSizeOrDigestIsSetAsideAndThePageAsked) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string stored;
  };
  const std::string small = pattern_bytes(9000, 5);
  const std::string big = pattern_bytes(3 * (1 << 20) + 5, 8);
  // The first case can be told from the size alone. The other two need the digest, once for a file
  // below one piece and once for one that spans several.
  const std::vector<Case> cases = {
      {"one byte short", small, small.substr(0, small.size() - 1)},
      {"same size, other bytes", small, pattern_bytes(9000, 6)},
      {"several pieces, other bytes", big, pattern_bytes(big.size(), 9)},
  };
  std::uint64_t transfer = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = identity_of(c.bytes);
    scratch.write("store/" + id, c.stored);
    // The page is shared by the cases, so its list grows and only the increase counts.
    const std::size_t asked_before = page->asked().size();
    ask(c.bytes, ++transfer);
    // The bad copy goes aside under a ".part" name the store sweeps, the file's range is never
    // completed, and the page is asked for the bytes instead.
    for (int i = 0; i < 2000 && page->asked().size() == asked_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(page->asked().size(), asked_before + 1);
    EXPECT_FALSE(scratch.exists("store/" + id));
    bool aside = false;
    for (const std::string& name : scratch.names("store")) {
      // The name must carry something between the identity and the suffix; the bare identity plus
      // .part does not count as the copy set aside.
      if (name.starts_with(id) && name.ends_with(".part") && name != id + ".part") aside = true;
    }
    EXPECT_TRUE(aside);
    const FakeFilter::Fetch waiting = filter->fetch(transfer);
    if (c.bytes.size() == c.stored.size()) {
      // All but the last block goes out while the hash runs; the range is never completed.
      const std::uint64_t last_block = (c.bytes.size() - 1) / 4096 * 4096;
      std::uint64_t sent = 0;
      for (const Piece& piece : waiting.pieces) {
        EXPECT_LE(piece.offset + piece.length, last_block);
        sent += piece.length;
      }
      EXPECT_EQ(sent, last_block);
    } else {
      EXPECT_TRUE(waiting.pieces.empty()) << "nothing of it sent";
    }
    EXPECT_FALSE(waiting.failed);
    // The page stores the right bytes and answers.
    put(c.bytes);
    // The second attempt sends the range again from the start, over the wrong bytes already
    // delivered.
    EXPECT_TRUE(hydrator->serve(page->asked().back().id));
    EXPECT_TRUE(filter
                    ->wait_for(transfer,
                               [&](const FakeFilter::Fetch& f) {
                                 // Pieces from the first attempt are still in the record, so the
                                 // mere presence of pieces proves nothing. The last piece has to
                                 // end at the file size, which the first attempt stopped short of.
                                 return f.failed ||
                                        (!f.pieces.empty() &&
                                         f.pieces.back().offset + f.pieces.back().length ==
                                             c.bytes.size());
                               })
                    .bytes == c.bytes);
  }
}

TEST_F(HydratorTest, ARangeAtTheEndIsServedWithNothingSent) {
  const std::string bytes = "short";
  put(bytes);
  FetchCall call;
  call.connection = filter;
  call.keys = {7, 1, 1};
  call.identity = identity_of(bytes);
  call.file_size = bytes.size();
  // Far past the 5-byte file, so transfer_ranges yields no piece. This must count as served, not
  // as a failure.
  call.offset = 8192;
  call.length = 100;
  hydrator->ask(call);
  // Nothing to wait for but the worker: the store's file is touched last.
  const auto before = std::filesystem::last_write_time(scratch.path("store/" + call.identity));
  for (int i = 0; i < 2000; ++i) {
    if (std::filesystem::last_write_time(scratch.path("store/" + call.identity)) != before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const FakeFilter::Fetch fetch = filter->fetch(1);
  EXPECT_TRUE(fetch.pieces.empty());
  EXPECT_FALSE(fetch.failed);
}

TEST_F(HydratorTest, AServingThreadThatCannotStartFailsOnlyItsRequest) {
  // A pool whose way of starting a thread reports failure each time.
  WorkPool none(4, std::chrono::seconds(1), [](std::function<void()>) { return false; });
  HydratorOptions options;
  options.keeper_every = std::nullopt;
  // The pool is handed over as a plain pointer and stays owned by the test. It is declared before
  // the service so that it is destroyed after it.
  options.pool = &none;
  auto started = start_hydrator(store, page, options);
  ASSERT_TRUE(started);
  const std::string bytes = "no thread";
  put(bytes);
  FetchCall call;
  call.connection = filter;
  call.keys = {7, 1, 1};
  call.identity = identity_of(bytes);
  call.file_size = bytes.size();
  call.length = bytes.size();
  (*started)->ask(call);
  // The bytes are stored, so the failure comes from the missing worker alone. Without this answer
  // the reading program would hang.
  EXPECT_EQ(filter->wait_failed(1).failed, 0xC000CF12u);
  DehydrateCall drop{filter, {7, 2, 2}, scratch.path("nothing"), 1, identity_of(bytes)};
  (*started)->dehydrate(drop);
  // The filter waits for an answer here too. Denial is the choice that loses nothing, since the
  // file keeps its bytes.
  EXPECT_EQ(filter->wait_ack(2), 0xC000CF18u);
}

// --- the keeper

TEST_F(HydratorTest, TheKeeperRefusesBetween1800And1815SecondsAndKeepsTheRestAlive) {
  // The keeper turns every 15 s; a fetch may arrive anywhere between two turns.
  for (const int arrives : {0, 1, 7, 14}) {
    SCOPED_TRACE(arrives);
    const std::uint64_t transfer = 1000 + static_cast<std::uint64_t>(arrives);
    clock.advance(std::chrono::seconds(arrives));
    const auto asked_at = clock.now();
    // The text differs per round, so each round asks for a file of its own that is not in the
    // store.
    ask("keeper " + std::to_string(arrives), transfer);
    // Brings the clock to the next multiple of 15 s, where the first turn happens. Arriving at 1,
    // the fetch is 14 s old then, 1799 s old at the 120th turn and refused at the 121st, aged 1814
    // s. Arriving at 0, it is refused at exactly 1800 s.
    clock.advance(std::chrono::seconds(15 - arrives));
    std::optional<std::chrono::seconds> refused_at;
    auto last_heard = asked_at;
    // 200 turns cover 3000 s, well past the limit, so a keeper that does not refuse ends in a
    // failed check and not in an endless loop.
    for (int turn = 0; turn < 200 && !refused_at; ++turn) {
      hydrator->keeper_turn();
      const FakeFilter::Fetch fetch = filter->fetch(transfer);
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - asked_at);
      if (fetch.failed) {
        EXPECT_EQ(*fetch.failed, 0xC000CF12u);
        refused_at = age;
      } else {
        // Alive: the filter heard from the provider at this turn, so its 60 s never pass.
        EXPECT_EQ(fetch.last_heard, clock.now());
        EXPECT_LE(clock.now() - last_heard, std::chrono::seconds(60));
        last_heard = fetch.last_heard;
      }
      clock.advance(std::chrono::seconds(15));
    }
    ASSERT_TRUE(refused_at);
    EXPECT_GE(*refused_at, std::chrono::seconds(1800));
    EXPECT_LT(*refused_at, std::chrono::seconds(1815));
    // Expiry takes the fetch out of the pending table, so a late answer from the page finds
    // nothing.
    EXPECT_FALSE(hydrator->serve(page->asked().back().id));
  }
}

TEST_F(HydratorTest, AKeptAliveFetchIsServedLongAfterTheFiltersTimeout) {
  const std::string bytes = pattern_bytes(5000, 9);
  ask(bytes, 1);
  // 40 turns of 15 s make 600 s, ten times the filter's 60 s and still below the 1800 s at which
  // the keeper gives up.
  for (int turn = 0; turn < 40; ++turn) {  // ten minutes
    clock.advance(std::chrono::seconds(15));
    hydrator->keeper_turn();
  }
  EXPECT_EQ(hydrator->pending_count(), 1u);
  put(bytes);
  EXPECT_TRUE(hydrator->serve(page->asked().back().id));
  EXPECT_EQ(filter->wait_bytes(1, bytes.size()).bytes, bytes);
  // At least one progress report for each turn.
  EXPECT_GE(filter->fetch(1).progress, 40);
}

TEST(HydratorKeeper, EndsWhenTheServiceGoes) {
  Scratch scratch;
  HydratorOptions options;
  // Here the keeper runs by itself and in real time, at a short interval to keep the test quick.
  options.keeper_every = std::chrono::milliseconds(10);
  auto started = start_hydrator(scratch.mkdir("store"), std::make_shared<FakePage>(), options);
  ASSERT_TRUE(started);
  std::weak_ptr<Hydrator> weak = *started;
  // Overwriting the result drops the last strong reference the test holds. If the keeper kept one
  // between turns, the service would live on.
  started = Error{"released"};
  // The keeper holds it only for a turn.
  for (int i = 0; i < 500 && !weak.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(weak.expired());
}

TEST(HydratorStart, AMissingStoreFails) {
  Scratch scratch;
  auto started = start_hydrator(scratch.path("missing"), std::make_shared<FakePage>());
  ASSERT_FALSE(started);
  // The prefix tells the caller which part of the start failed.
  EXPECT_TRUE(started.error().starts_with("file store: ")) << started.error();
}

// --- dehydration

// A placeholder at `path` holding `bytes`, in sync, identity `identity`.
void make_in_sync(const std::string& path, const std::string& identity) {
  const int fd = open(path.c_str(), O_RDWR);
  // A failed assertion leaves only this helper. The calling test goes on, and its own checks then
  // fail.
  ASSERT_GE(fd, 0);
  cloudfiles::Change change;
  change.identity = identity;
  change.mark_in_sync = true;
  ASSERT_EQ(*cloudfiles::convert_to_placeholder(fd, change, std::nullopt),
            cloudfiles::Outcome::done);
  close(fd);
}

std::uint64_t inode_of(const std::string& path) {
  // Zeroed first, so a failed stat yields inode 0 besides the reported failure.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST(MayDehydrate, OnlyAnUnchangedInSyncFileWhoseBytesAreStored) {
  Scratch s;
  const std::string bytes = pattern_bytes(7000, 2);
  const std::string id = identity_of(bytes);
  const std::string store = s.mkdir("store");
  s.write("store/" + id, bytes);
  // Looks into the store at the time of each call, which is why moving the stored file away below
  // changes the answer.
  const auto probe = [&](std::string_view identity) { return sys::store_probe(store, identity); };
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));

  const std::string file = s.write("shelf/a.bin", bytes);
  make_in_sync(file, id);
  // The one case that meets every condition. The refusals after it each start from this state and
  // spoil something.
  EXPECT_TRUE(may_dehydrate(file, inode_of(file), id, probe));
  EXPECT_FALSE(may_dehydrate(file, inode_of(file), upper, probe));
  EXPECT_FALSE(may_dehydrate(file, inode_of(file) + 1, id, probe));  // another file now
  EXPECT_FALSE(may_dehydrate(file, inode_of(file), std::string(64, 'a'), probe));

  // Stored bytes gone.
  std::filesystem::rename(s.path("store/" + id), s.path("store/elsewhere"));
  // Dropping the file's bytes now would lose them, as no stored copy could bring them back.
  EXPECT_FALSE(may_dehydrate(file, inode_of(file), id, probe));
  std::filesystem::rename(s.path("store/elsewhere"), s.path("store/" + id));

  // Modified after it was marked in sync (same size, other bytes).
  const std::string edited = s.write("shelf/b.bin", bytes);
  make_in_sync(edited, id);
  // The size stays the same, so the pause makes sure the rewrite gets a later file time than the
  // marking.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.write("shelf/b.bin", pattern_bytes(7000, 3));
  EXPECT_FALSE(may_dehydrate(edited, inode_of(edited), id, probe));

  // A plain file, never a placeholder.
  const std::string plain = s.write("shelf/c.bin", bytes);
  // Content, inode and stored copy all fit. What is lacking is the in-sync mark that make_in_sync
  // would have set.
  EXPECT_FALSE(may_dehydrate(plain, inode_of(plain), id, probe));
}

TEST_F(HydratorTest, DehydrationIsAnsweredByTheWorker) {
  const std::string bytes = pattern_bytes(4000, 4);
  const std::string id = identity_of(bytes);
  put(bytes);
  const std::string file = scratch.write("shelf/a.bin", bytes);
  make_in_sync(file, id);
  hydrator->dehydrate({filter, {7, 1, 11}, file, inode_of(file), id});
  // Answers are found by the request key, here 11, not by the transfer key 1.
  EXPECT_EQ(filter->wait_ack(11), 0u);
  // The inode no longer fits the path, as when another file has taken its place after the request
  // was made.
  hydrator->dehydrate({filter, {7, 2, 12}, file, inode_of(file) + 1, id});
  EXPECT_EQ(filter->wait_ack(12), 0xC000CF18u);
}

}  // namespace
}  // namespace tg::mirror::hydrate
