/*
 * Runs disk operations through ShelfFolder::apply on a scratch directory and checks both the
 * answer and what is left on disk. The shelf's folder is root/Notes, and files moved aside land in
 * root/.staging under names that parse_staged_name can read. An operation on an existing entry
 * gives its parent, its name and the id it should have, so ids are read from the disk or from an
 * earlier answer and passed to the next step. The later tests inject failures through scoped fault
 * hooks, run two threads on one folder, and kill a child process before looking for the original
 * bytes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "files/content.h"
#include "staging/shelf_folder.h"
#include "staging/staged_names.h"
#include "staging_support.h"
#include "sys/entry_ops.h"
#include "sys/paths.h"
#include "sys/sha256.h"

namespace tg::mirror::staging {
namespace {

using sys::DiskRefusal;
using testing::AsDesktopUser;
using testing::ShelfFixture;
using Names = std::vector<std::string>;

// Gives null when the step was refused, so tests assert that word() is "done" before they
// dereference the result.
const Done* done(const ExecuteAnswer& answer) {
  return std::get_if<Done>(&answer);
}

// Folds both kinds of answer into one string, so a table row can hold "done" or a refusal word and
// be compared in one line.
std::string word(const ExecuteAnswer& answer) {
  if (const auto* refused = std::get_if<Refused>(&answer)) {
    return std::string(sys::refusal_word(refused->reason));
  }
  return "done";
}

// Uses lstat, so a link's own mode is read and not its target's. If lstat fails, the failure is
// recorded and the zeroed struct gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// One chain in which each step depends on the one before: the ids returned by Mkdir, Create and
// Write are what the later steps must present. Reordering the steps breaks those that follow.
TEST(Apply, EachKindDone) {
  AsDesktopUser user;
  ShelfFixture f;
  ASSERT_TRUE(f.shelf);
  ShelfFolder& shelf = *f.shelf;

  // "@root" as the parent means the shelf's own folder, so this makes root/Notes/Daily. Deeper
  // parents are given by their id, as the Create below does with daily.
  ExecuteAnswer made = shelf.apply(Mkdir{"F1", {"@root", "Daily"}});
  ASSERT_EQ(word(made), "done");
  const std::string daily = *done(made)->dir;
  EXPECT_EQ(daily, f.id("root/Notes/Daily"));

  ExecuteAnswer created = shelf.apply(Create{"n1", {daily, "a.md"}, "first words"});
  ASSERT_EQ(word(created), "done");
  const std::string a = *done(created)->file;
  EXPECT_EQ(f.scratch.read("root/Notes/Daily/a.md"), "first words");
  EXPECT_TRUE(f.scratch.names("root/.staging").empty());

  // Write carries the text it expects to find before the new text. The new words go into a new
  // file that takes the name, while the old file is moved into staging.
  ExecuteAnswer written =
      shelf.apply(Write{"n1", a, {daily, "a.md"}, "first words", "second words"});
  ASSERT_EQ(word(written), "done");
  // The id changes because the name now belongs to a different file. From here on the steps must
  // present a2; the old id would be answered with "moved".
  EXPECT_NE(*done(written)->file, a);
  EXPECT_EQ(f.scratch.read("root/Notes/Daily/a.md"), "second words");
  const Displaced& old = *done(written)->displaced;
  EXPECT_EQ(old.note, "n1");
  EXPECT_EQ(old.file_name, "a.md");
  EXPECT_EQ(old.text, "first words");
  EXPECT_TRUE(old.matches);
  EXPECT_FALSE(old.large);
  // The displaced name is a bare entry name in staging, and it is the only entry there, so the
  // temporary file used for the new text is gone as well.
  EXPECT_EQ(f.scratch.names("root/.staging"), (Names{old.name}));
  EXPECT_EQ(f.scratch.read("root/.staging/" + old.name), "first words");
  const auto parsed = parse_staged_name(old.name);
  ASSERT_TRUE(parsed.has_value());
  // The staged name carries a short digest of the old text, which ties the entry to its bytes
  // without opening it.
  EXPECT_EQ(parsed->digest, sys::short_digest("first words"));
  const std::string a2 = *done(written)->file;

  // A folder keeps its id when it is renamed, so the next step can still use daily as the parent
  // of a.md although the folder is now called Log.
  ExecuteAnswer moved_dir = shelf.apply(Movedir{"F1", daily, {"@root", "Daily"}, {"@root", "Log"}});
  ASSERT_EQ(word(moved_dir), "done");
  EXPECT_EQ(*done(moved_dir)->dir, daily);

  ExecuteAnswer moved =
      shelf.apply(Move{"n1", a2, {daily, "a.md"}, {"@root", "b.md"}, "second words"});
  ASSERT_EQ(word(moved), "done");
  EXPECT_EQ(*done(moved)->file, a2);
  EXPECT_EQ(f.scratch.read("root/Notes/b.md"), "second words");

  ExecuteAnswer removed = shelf.apply(Remove{"n1", a2, {"@root", "b.md"}, "second words", true});
  ASSERT_EQ(word(removed), "done");
  EXPECT_TRUE(done(removed)->displaced->matches);
  EXPECT_FALSE(f.scratch.exists("root/Notes/b.md"));
  // Two entries: "first words" displaced by the Write and "second words" displaced by the Remove.
  // Mkdir, Create and both moves added none.
  EXPECT_EQ(f.scratch.names("root/.staging").size(), 2u);

  // The folder is empty by now because a.md was moved out to b.md. Removing it puts nothing in
  // staging, so the answer carries no id and no displaced file.
  ExecuteAnswer gone = shelf.apply(Rmdir{"F1", daily, {"@root", "Log"}, false});
  ASSERT_EQ(word(gone), "done");
  EXPECT_FALSE(done(gone)->dir || done(gone)->file || done(gone)->displaced);
  EXPECT_EQ(f.scratch.names("root/Notes"), Names{});
}

// All rows run against the same folder without a reset, so a refusal that changed anything on disk
// would disturb the rows after it as well as the final checks.
TEST(Apply, Refusals) {
  AsDesktopUser user;
  ShelfFixture f;
  ASSERT_TRUE(f.shelf);
  ShelfFolder& shelf = *f.shelf;
  f.scratch.write("root/Notes/a.md", "words");
  f.scratch.write("root/Notes/full/x.md", "x");
  f.scratch.mkdir("root/Notes/box/inner");
  const std::string a = f.id("root/Notes/a.md");
  const std::string full = f.id("root/Notes/full");
  const std::string box = f.id("root/Notes/box");
  const std::string inner = f.id("root/Notes/box/inner");
  // A text of this form names stored content by identity and size instead of being the note's
  // words. The row that uses it expects "failed".
  const std::string reference = files::content_reference(std::string(64, 'a'), 3);
  // A few rows turn on small differences. "wordz" is as long as "words", so comparing sizes would
  // not catch it. The id of the folder "full" presented at a.md gives "moved", since the entry
  // there has another id. The name "a/b" contains a slash, which no single entry name may. The
  // Movedir puts box below its own child inner.
  const struct {
    const char* row;
    DiskOp op;
    const char* word;
  } rows[] = {
      {"create where a folder is", Create{"n", {"@root", "full"}, "t"}, "exists"},
      {"create where a file is", Create{"n", {"@root", "a.md"}, "t"}, "exists"},
      {"create under a missing trash", Create{"n", {full, "a/b"}, "t"}, "invalid_name"},
      {"write with another expect", Write{"n", a, {"@root", "a.md"}, "wordz", "t"}, "changed"},
      {"write with another id", Write{"n", full, {"@root", "a.md"}, "words", "t"}, "moved"},
      {"write of a missing file", Write{"n", a, {"@root", "none.md"}, "words", "t"}, "moved"},
      {"write under a missing trash", Write{"n", a, {"@trash", "a.md"}, "words", "t"}, "no_parent"},
      {"write of a folder", Write{"n", full, {"@root", "full"}, "words", "t"}, "busy"},
      {"a stored file without a store", Write{"n", a, {"@root", "a.md"}, "words", reference},
       "failed"},
      {"remove with ~ in the note id", Remove{"n~1", a, {"@root", "a.md"}, "words", false},
       "invalid_name"},
      {"remove with a control character in the note id",
       Remove{"n\t1", a, {"@root", "a.md"}, "words", false}, "invalid_name"},
      {"rmdir of a full folder", Rmdir{"F", full, {"@root", "full"}, false}, "not_empty"},
      {"movedir into itself", Movedir{"F", box, {"@root", "box"}, {inner, "box"}}, "outside"},
      {"move onto a file", Move{"n", a, {"@root", "a.md"}, {full, "x.md"}, "words"}, "exists"},
      {"mkdir where a file is", Mkdir{"F", {"@root", "a.md"}}, "exists"},
  };
  for (const auto& row : rows) EXPECT_EQ(word(shelf.apply(row.op)), row.word) << row.row;
  EXPECT_EQ(f.scratch.read("root/Notes/a.md"), "words");
  EXPECT_EQ(f.scratch.names("root/.staging"), Names{}) << "a refused step left an entry";
  // A row that names "@trash" as its parent is answered "no_parent" without making the folder.
  // Only a step that really puts something there creates it.
  EXPECT_FALSE(f.scratch.exists("root/Notes/.trash")) << "checking made the trash";
}

// Another entry swapped in at the place since the page's scan is never the one acted on.
TEST(Apply, AnEntrySwappedInAtThePlaceIsMoved) {
  AsDesktopUser user;
  ShelfFixture f;
  ASSERT_TRUE(f.shelf);
  f.scratch.write("root/Notes/a.md", "words");
  const std::string a = f.id("root/Notes/a.md");
  // The original is moved out of the shelf instead of deleted, so it still exists and keeps its
  // id. The new a.md has the same name and the same bytes, which leaves the id as the one thing
  // that tells the two apart.
  ASSERT_EQ(rename(f.scratch.path("root/Notes/a.md").c_str(), f.scratch.path("root/a.md").c_str()),
            0);
  f.scratch.write("root/Notes/a.md", "words");
  EXPECT_EQ(word(f.shelf->apply(Remove{"n", a, {"@root", "a.md"}, "words", false})), "moved");
  EXPECT_EQ(word(f.shelf->apply(Write{"n", a, {"@root", "a.md"}, "words", "new"})), "moved");
  EXPECT_EQ(f.scratch.read("root/Notes/a.md"), "words");
}

TEST(Apply, AFileBeingWrittenIsBusy) {
  ShelfFixture f;
  ASSERT_TRUE(f.shelf);
  f.scratch.write("root/Notes/a.md", "words");
  const std::string a = f.id("root/Notes/a.md");
  // Nothing is written through this descriptor, so the text still matches what Remove expects. The
  // refusal comes from the open writer alone.
  const int writer = ::open(f.scratch.path("root/Notes/a.md").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(word(f.shelf->apply(Remove{"n", a, {"@root", "a.md"}, "words", false})), "busy");
  ::close(writer);
  // The same request succeeds once the writer has closed, which also shows that the busy answer
  // left the file at its place with its id.
  EXPECT_EQ(word(f.shelf->apply(Remove{"n", a, {"@root", "a.md"}, "words", false})), "done");
}

TEST(Apply, TheTrashLocksAndUnlocks) {
  AsDesktopUser user;
  ShelfFixture f;
  ASSERT_TRUE(f.shelf);
  f.scratch.write("root/Notes/a.md", "a");
  const std::string a = f.id("root/Notes/a.md");
  ASSERT_EQ(word(f.shelf->apply(Move{"n", a, {"@root", "a.md"}, {"@trash", "a.md"}, "a"})), "done");
  // Masking with 0222 covers owner, group and others: a file in the trash has no write bit left.
  EXPECT_EQ(mode_of(f.scratch.path("root/Notes/.trash/a.md")) & 0222, 0u);
  // The same id serves both moves, since a move into the trash and back keeps the file. Leaving
  // the trash gives the owner's write bit back.
  ASSERT_EQ(word(f.shelf->apply(Move{"n", a, {"@trash", "a.md"}, {"@root", "a.md"}, "a"})), "done");
  EXPECT_NE(mode_of(f.scratch.path("root/Notes/a.md")) & 0200, 0u);
  // A file created directly in the trash is locked too, so the lock follows from the place and not
  // from the kind of step.
  ASSERT_EQ(word(f.shelf->apply(Create{"n", {"@trash", "c.md"}, "c"})), "done");
  EXPECT_EQ(mode_of(f.scratch.path("root/Notes/.trash/c.md")) & 0222, 0u);
}

// A file moved aside is reported even when it cannot be read back, and the step goes on.
TEST(Apply, AMovedAsideFileIsAlwaysReported) {
  // The reads that check the expected words pass; those after the move into staging fail.
  class FailReadsAfterRename : public sys::faults::Hook {
   public:
    // The hook runs before the real call: 0 lets the call go ahead and any other value becomes its
    // error. Opening by id is refused throughout, and the step must still end in "done".
    int fail(const sys::faults::Site& site) override {
      if (site.call == sys::faults::Call::open_by_id) return EPERM;
      // Set when the rename is attempted. The rename itself still gets 0, because only a read that
      // comes later meets both conditions of the next line.
      if (site.call == sys::faults::Call::rename) renamed_ = true;
      return renamed_ && site.call == sys::faults::Call::read ? EIO : 0;
    }

   private:
    bool renamed_ = false;
  } hook;
  ShelfFixture f;
  ASSERT_TRUE(f.shelf);
  f.scratch.write("root/Notes/a.md", "words");
  const std::string a = f.id("root/Notes/a.md");
  // Installed only after the file is written and its id is taken, so the setup does not run into
  // the injected errors.
  sys::faults::ScopedHook installed(hook);
  ExecuteAnswer answer = f.shelf->apply(Remove{"n", a, {"@root", "a.md"}, "words", false});
  ASSERT_EQ(word(answer), "done");
  const Displaced& displaced = *done(answer)->displaced;
  // An absent text differs from an empty one: the bytes could not be read. Without them nothing
  // can be compared, so matches is false although the file in staging is intact.
  EXPECT_FALSE(displaced.text.has_value());
  EXPECT_FALSE(displaced.matches);
  EXPECT_EQ(f.scratch.read("root/.staging/" + displaced.name), "words");
}

// Each step of write and remove failing in turn: the answer's word, and the old file at its
// place or, once moved aside, in staging (and reported); never a temporary entry left behind.
TEST(Apply, FaultsAtEachStepOfWriteAndRemove) {
  using sys::faults::Call;
  // One failure to inject: the kind of call, how the entry's name begins, and the error to return.
  struct Fault {
    Call call;
    std::string name_prefix;  // "" for calls on a handle
    int error;
  };
  // Injects its fault once and lets everything else through, apart from opening by id, which is
  // refused each time and does not use up the fault.
  class Scripted : public sys::faults::Hook {
   public:
    explicit Scripted(Fault fault) : fault_(std::move(fault)) {}
    int fail(const sys::faults::Site& site) override {
      if (site.call == Call::open_by_id) return EPERM;
      // Every string starts with "", so a row with an empty prefix hits the first call of its kind
      // whatever the name. With "tmp~" or "a.md" the rename of the new file and that of the old
      // one can be failed separately.
      if (used_ || site.call != fault_.call || !site.name.starts_with(fault_.name_prefix)) return 0;
      used_ = true;  // once: the clean-up after the failure runs
      return fault_.error;
    }

   private:
    Fault fault_;
    bool used_ = false;
  };
  // Where the original bytes must be after the failure: under the note's own name, or in staging.
  enum class Old { at_place, in_staging };
  // The turning point is the rename of a.md. A fault at or before it leaves the old file at its
  // place with nothing displaced. A fault at the later rename of "tmp~" finds the old file already
  // in staging, so the refusal must report it. EACCES and EBUSY on the move aside give "busy",
  // while EIO and ENOSPC give "failed".
  const struct {
    const char* step;
    bool remove;
    Fault fault;
    const char* word;
    Old old;
    bool displaced;  // the answer reports the file moved aside
  } rows[] = {
      {"creating the temporary file",
       false,
       {Call::open, "tmp~", EIO},
       "failed",
       Old::at_place,
       false},
      {"writing it", false, {Call::write, "", ENOSPC}, "failed", Old::at_place, false},
      {"flushing it", false, {Call::fsync, "", EIO}, "failed", Old::at_place, false},
      {"moving the old file aside",
       false,
       {Call::rename, "a.md", EACCES},
       "busy",
       Old::at_place,
       false},
      {"moving the new file in",
       false,
       {Call::rename, "tmp~", EIO},
       "failed",
       Old::in_staging,
       true},
      {"reading the old file to check it",
       false,
       {Call::read, "", EIO},
       "failed",
       Old::at_place,
       false},
      {"removing: the move aside",
       true,
       {Call::rename, "a.md", EBUSY},
       "busy",
       Old::at_place,
       false},
      {"removing: reading it to check it",
       true,
       {Call::read, "", EIO},
       "failed",
       Old::at_place,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    // Each row gets its own shelf, because a failed write can leave the place empty and a file in
    // staging.
    ShelfFixture f;
    ASSERT_TRUE(f.shelf);
    f.scratch.write("root/Notes/a.md", "old words");
    const std::string a = f.id("root/Notes/a.md");
    Scripted hook(row.fault);
    // Declared outside the inner block so that the answer outlives the hook; the checks below then
    // run without injected faults.
    ExecuteAnswer answer;
    {
      sys::faults::ScopedHook installed(hook);
      answer = row.remove
                   ? f.shelf->apply(Remove{"n", a, {"@root", "a.md"}, "old words", false})
                   : f.shelf->apply(Write{"n", a, {"@root", "a.md"}, "old words", "new words"});
    }
    EXPECT_EQ(word(answer), row.word);
    const auto* refused = std::get_if<Refused>(&answer);
    // A refusal can carry a displaced file as well, which is how a caller learns that the old text
    // left its place although the step failed.
    EXPECT_EQ(refused != nullptr && refused->displaced.has_value(), row.displaced);
    Names staged;
    for (const std::string& name : f.scratch.names("root/.staging")) {
      EXPECT_FALSE(name.starts_with("tmp~")) << "a temporary entry was left: " << name;
      staged.push_back(name);
    }
    if (row.old == Old::at_place) {
      EXPECT_EQ(f.scratch.read("root/Notes/a.md"), "old words");
      EXPECT_TRUE(staged.empty());
    } else {
      // The failed write does not put the old file back: the place stays empty and the bytes are
      // reachable only through the staged name.
      EXPECT_FALSE(f.scratch.exists("root/Notes/a.md"));
      ASSERT_EQ(staged.size(), 1u);
      EXPECT_EQ(f.scratch.read("root/.staging/" + staged[0]), "old words");
      if (refused && refused->displaced) {
        EXPECT_EQ(refused->displaced->name, staged[0]);
      }
    }
  }
}

// The placeholder layer is reached only through the maker seam: a folder opened while the mirror
// is disconnected never calls it; one opened connected makes what it puts in place placeholders.
TEST(Apply, PlaceholdersOnlyThroughTheSeamAndOnlyWhenConnected) {
  // Notes each call as a line of text in order, so one vector comparison checks which calls came,
  // with what, and in which sequence.
  class Recording final : public sys::PlaceholderMaker {
   public:
    sys::SysResult<void> convert(std::string_view path, Kind kind,
                                 std::string_view identity) const override {
      // The kind is logged as its number and the identity comes last, so an entry without an
      // identity leaves a line that ends in a space.
      calls.push_back("convert " + std::string(sys::split_path(path).name) + " " +
                      std::to_string(static_cast<int>(kind)) + " " + std::string(identity));
      return {};
    }
    sys::SysResult<void> create(std::string_view path, std::string_view identity,
                                std::uint64_t size) const override {
      calls.push_back("create " + std::string(identity) + " " + std::to_string(size));
      std::ofstream(std::string(path)) << "";  // a stand-in without its bytes
      return {};
    }
    // Mutable because the interface's methods are const and still have to record.
    mutable std::vector<std::string> calls;
  };
  // The same three steps run both ways. Only the last one needs the maker to succeed, as its text
  // is a reference to stored content and not the content itself.
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "disconnected");
    AsDesktopUser user;
    testing::Scratch scratch;
    scratch.mkdir("root/.staging");
    scratch.mkdir("root/Notes");
    Recording maker;
    auto opened = ShelfFolder::open(scratch.path("root/Notes"), scratch.path("root/.staging"),
                                    "Shelf1", connected, maker);
    ASSERT_TRUE(opened.ok());
    ShelfFolder& shelf = **opened;
    const std::string reference = files::content_reference(std::string(64, 'b'), 7);
    EXPECT_EQ(word(shelf.apply(Mkdir{"F", {"@root", "d"}})), "done");
    EXPECT_EQ(word(shelf.apply(Create{"n", {"@root", "a.md"}, "words"})), "done");
    EXPECT_EQ(word(shelf.apply(Create{"n", {"@trash", "b.bin"}, reference})),
              connected ? "done" : "failed");
    if (!connected) {
      EXPECT_TRUE(maker.calls.empty());
    } else {
      // The order shows how b.bin is put in place: the trash is made on demand and converted
      // first, then the placeholder is created with identity and size, and then b.bin is converted
      // under its final name. Plain notes and folders are converted with an empty identity.
      EXPECT_EQ(maker.calls, (Names{"convert d 2 ", "convert a.md 1 ", "convert .trash 2 ",
                                    "create " + std::string(64, 'b') + " 7",
                                    "convert b.bin 0 " + std::string(64, 'b')}));
    }
  }
}

TEST(Apply, TwoWorkersOnOneFolderBothLand) {
  AsDesktopUser user;
  ShelfFixture f;
  ASSERT_TRUE(f.shelf);
  // The first worker takes n0 to n39 and the second n40 to n79, so they share the folder and its
  // staging but never a note.
  constexpr int each = 40;
  for (int i = 0; i < 2 * each; ++i) f.scratch.write("root/Notes/n" + std::to_string(i), "v0");
  std::map<int, std::string> ids;
  // Every key is filled in before the threads start, so ids[i] inside them finds an entry and
  // inserts nothing.
  for (int i = 0; i < 2 * each; ++i) ids[i] = f.id("root/Notes/n" + std::to_string(i));
  std::atomic<int> landed{0};
  const auto work = [&](int first) {
    for (int i = first; i < first + each; ++i) {
      const std::string name = "n" + std::to_string(i);
      // Both threads call apply on the same ShelfFolder with no lock here, so apply itself has to
      // cope with concurrent callers.
      const ExecuteAnswer answer = f.shelf->apply(Write{name, ids[i], {"@root", name}, "v0", "v1"});
      if (word(answer) == "done") ++landed;
    }
  };
  std::thread one(work, 0);
  std::thread two(work, each);
  one.join();
  two.join();
  EXPECT_EQ(landed.load(), 2 * each);
  // Eighty writes displace eighty old files. A smaller number would mean two staged names
  // collided, a larger one that a temporary file stayed behind.
  EXPECT_EQ(f.scratch.names("root/.staging").size(), static_cast<std::size_t>(2 * each));
  EXPECT_EQ(f.scratch.read("root/Notes/n7"), "v1");
}

// A child applying writes, removes and moves is killed at random points; every original file's
// bytes are then at its place or under a staged name, no place holds a partial file, and
// reopening the folder sweeps what an interrupted delete left.
TEST(Apply, KilledAtRandomPointsNothingIsLost) {
  constexpr int files_count = 150;
  // The fixed seed repeats the same delays on each run, though where they catch the child still
  // depends on the machine's speed.
  std::mt19937 random(20261217);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ShelfFixture f;
    ASSERT_TRUE(f.shelf);
    std::map<std::string, std::string> originals;  // name -> bytes
    for (int i = 0; i < files_count; ++i) {
      const std::string name = "f" + std::to_string(i) + ".md";
      // The number makes each file's bytes unique, so a found text belongs to exactly one
      // original. The 2000 letters after it make a partly written copy differ from the whole.
      originals[name] = "original " + std::to_string(i) + std::string(2000, 'x');
      f.scratch.write("root/Notes/" + name, originals[name]);
    }
    std::map<std::string, std::string> ids;
    for (const auto& [name, bytes] : originals) ids[name] = f.id("root/Notes/" + name);
    // The child inherits the open shelf. It never returns into the test framework: it is killed or
    // ends by _exit, which runs no destructors, so the scratch directory stays for the parent to
    // inspect.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      testing::FaultScript refuse;
      refuse.on({sys::faults::Call::open_by_id, "", EPERM});
      sys::faults::ScopedHook hook(refuse);
      int i = 0;
      // The map goes in name order, so the position and not the number in the name picks the step:
      // f0.md is written, f1.md removed, f10.md moved, and f100.md written again.
      for (const auto& [name, bytes] : originals) {
        switch (i++ % 3) {
          case 0:
            (void)f.shelf->apply(Write{"n", ids[name], {"@root", name}, bytes, "new " + name});
            break;
          case 1:
            (void)f.shelf->apply(Remove{"n", ids[name], {"@root", name}, bytes, false});
            break;
          default:
            (void)f.shelf->apply(
                Move{"n", ids[name], {"@root", name}, {"@root", "m" + name}, bytes});
        }
      }
      _exit(0);
    }
    // Waits between 2 and just under 62 milliseconds. If the child has already finished, it stays
    // unreaped until waitpid, so the signal cannot reach another process.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 60000));
    kill(child, SIGKILL);
    int status = 0;
    // The signal only asks for the end. Reaping the child guarantees that no more changes reach
    // the disk while the folders are read.
    ASSERT_EQ(waitpid(child, &status, 0), child);

    std::multiset<std::string> found;
    // Every name here counts, private ones too, so a note caught halfway through a rename is still
    // found.
    for (const std::string& name : f.scratch.names("root/Notes")) {
      found.insert(f.scratch.read("root/Notes/" + name));
    }
    for (const std::string& name : f.scratch.names("root/.staging")) {
      // In staging only names that parse count. Original bytes that survived solely under some
      // other name would be reported as lost.
      if (!parse_staged_name(name)) continue;
      found.insert(f.scratch.read("root/.staging/" + name));
    }
    for (const auto& [name, bytes] : originals) {
      EXPECT_TRUE(found.contains(bytes)) << name << " is nowhere";
    }
    for (const std::string& name : f.scratch.names("root/Notes")) {
      // Private names may hold an entry in the middle of a step, so the check for whole files
      // leaves them out.
      if (name.starts_with(".tg-")) continue;
      const std::string bytes = f.scratch.read("root/Notes/" + name);
      // Originals begin with "f" and moved ones gain an "m" in front, so mf10.md is compared with
      // the bytes of f10.md.
      const std::string original = name.starts_with("m") ? name.substr(1) : name;
      const bool whole = bytes == originals[original] || bytes == "new " + name;
      EXPECT_TRUE(whole) << name << " holds a partial or foreign file";
    }
    // Reopening the folder sweeps what a delete cut short left, once it is a minute old; the
    // same sweep without the wait leaves no private name and loses nothing.
    ASSERT_TRUE(ShelfFolder::open(f.scratch.path("root/Notes"), f.scratch.path("root/.staging"),
                                  "Shelf1", false)
                    .ok());
    for (const char* folder : {"root/Notes", "root/.staging"}) {
      (void)sys::sweep_leftovers(*sys::open_attributes(f.scratch.path(folder)),
                                 std::chrono::seconds(0));
      for (const std::string& name : f.scratch.names(folder)) {
        EXPECT_FALSE(name.starts_with(".tg-gone-")) << folder << "/" << name;
      }
    }
    // Collected afresh after the sweep and from all names in both folders, so the loop below would
    // notice an original that the sweep deleted.
    std::multiset<std::string> kept;
    for (const char* folder : {"root/Notes", "root/.staging"}) {
      for (const std::string& name : f.scratch.names(folder)) {
        kept.insert(f.scratch.read(std::string(folder) + "/" + name));
      }
    }
    for (const auto& [name, bytes] : originals) {
      EXPECT_TRUE(kept.contains(bytes)) << name << " went with the sweep";
    }
  }
}

}  // namespace
}  // namespace tg::mirror::staging
