/*
 * Drives real scans of a scratch shelf folder and compares each answer with what was put on disk.
 * A scan ends in one of three ways: quiet with a snapshot, busy, or unavailable with a reason; the
 * helpers at the top turn these into values that tables can compare. Records are looked up by file
 * id, so a test first asks the fixture for the id of a path and then finds the record under it.
 * Changes and failures in the middle of a walk come from a FaultScript, which is active only while
 * its ScopedHook lives, so a scan meant to be undisturbed has to run outside that scope.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "cloudfiles/placeholder.h"
#include "files/content.h"
#include "staging/shelf_folder.h"
#include "staging_support.h"
#include "sys/cloud_files.h"
#include "sys/sha256.h"

namespace tg::mirror::staging {
namespace {

namespace fs = std::filesystem;
using testing::AsDesktopUser;
using testing::FaultScript;
using testing::ShelfFixture;

// Another outcome is recorded as a failure, and an empty ScanQuiet is returned so that the test
// can go on. EXPECT is used because the ASSERT macros return without a value and cannot stand in a
// function that returns one. After such a failure row_of answers "absent", while a direct
// files.at(id) throws.
ScanQuiet quiet(ScanOutcome outcome) {
  auto* found = std::get_if<ScanQuiet>(&outcome);
  EXPECT_NE(found, nullptr) << "not quiet";
  return found != nullptr ? std::move(*found) : ScanQuiet{};
}

// Reduces an outcome to one comparable word. An unavailable scan answers with its own reason text,
// which may be longer than a word, and "quiet" is what remains when neither other case holds.
std::string reason(const ScanOutcome& outcome) {
  if (std::holds_alternative<ScanBusy>(outcome)) return "busy";
  if (const auto* unavailable = std::get_if<ScanUnavailable>(&outcome)) return unavailable->reason;
  return "quiet";
}

// One record of either map, flattened for a table: kind, parent, name, text, flags.
struct Row {
  std::string kind;  // "dir", "file" or "absent"
  std::string parent;
  std::string name;
  // Empty optional means the scan gave no words, which is different from a file whose text is an
  // empty string.
  std::optional<std::string> text;
  std::string flags;  // the true flags in order: n(ote) l(arge) h(idden) L(eft) p(ending)
};

// Looks in the folders first, then in the files. An id found in neither map is a normal answer,
// "absent", so a table can also state which entries must not be listed.
Row row_of(const Snapshot& snapshot, const std::string& id) {
  if (auto dir = snapshot.dirs.find(id); dir != snapshot.dirs.end()) {
    // Folders can show only h and L, as the other letters belong to files.
    std::string flags = std::string(dir->second.hidden ? "h" : "") + (dir->second.left ? "L" : "");
    return {"dir", dir->second.parent, dir->second.name, std::nullopt, flags};
  }
  if (auto file = snapshot.files.find(id); file != snapshot.files.end()) {
    const SnapshotFile& f = file->second;
    // The letters keep one fixed order, so a large note reads "nl" and never "ln". The first
    // operand has to be a std::string because two literals cannot be added.
    std::string flags = std::string(f.note ? "n" : "") + (f.large ? "l" : "") +
                        (f.hidden ? "h" : "") + (f.left ? "L" : "") + (f.pending ? "p" : "");
    return {"file", f.parent, f.name, f.text, flags};
  }
  return {"absent", "", "", std::nullopt, ""};
}

TEST(ShelfFolderScan, TheSkipRulesOnOneFolder) {
  AsDesktopUser desktop;
  ShelfFixture fx;
  auto& s = fx.scratch;
  s.write("root/Notes/a.md", "hello");
  // The length is passed along with the bytes. They are not valid UTF-8, so the file is still
  // listed as a note but without text.
  s.write("root/Notes/bad.md", std::string("\xff\xfe", 2));
  s.write("root/Notes/node_modules/x.js", "x");
  s.write("root/Notes/lib/node_modules/y.js", "y");
  // A file named pyvenv.cfg makes its folder skipped: venv is expected as hidden and left, with
  // nothing below it. In the next line pyvenv.cfg is itself a folder, so tool is walked as usual.
  s.write("root/Notes/venv/pyvenv.cfg", "home");
  s.write("root/Notes/tool/pyvenv.cfg/z.md", "z");
  s.write("root/Notes/.git/config", "c");
  s.write("root/Notes/~$plan.md", "lock");
  s.write("root/Notes/pic.png", "png");
  // At the top of the shelf the trash is recognised in any case. It gets no record of its own, and
  // its files hang under "@trash". The .trash inside sub is an ordinary dot folder: listed, but
  // not entered.
  s.write("root/Notes/.TRASH/t.md", "gone");
  s.write("root/Notes/sub/.trash/u.md", "u");
  // The stray byte comes back in the record's name as the replacement character, EF BF BD in
  // UTF-8, while the text is read normally.
  s.write(std::string("root/Notes/n\xff.md"), "odd name");
  // The link is expected as a file without text and is not followed; sub must not appear a second
  // time through it.
  fs::create_directory_symlink("sub", s.path("root/Notes/to_sub"));
  // Keeping a folder by its id lifts the skip rule for that folder alone. This node_modules is
  // walked and has no flags, while the one at the top stays "hL".
  fx.shelf->keep({fx.id("root/Notes/lib/node_modules")});

  const ScanQuiet q = quiet(fx.shelf->snapshot(std::nullopt));
  EXPECT_EQ(q.root, fx.id("root/Notes"));
  // Direct children of the shelf folder name "@root" as their parent, not the folder's id, which
  // is given separately as the answer's root.
  const std::string top = "@root";
  const struct {
    std::string path;
    Row want;
  } cases[] = {
      {"root/Notes/a.md", {"file", top, "a.md", "hello", "n"}},
      {"root/Notes/bad.md", {"file", top, "bad.md", std::nullopt, "n"}},
      {"root/Notes/node_modules", {"dir", top, "node_modules", std::nullopt, "hL"}},
      {"root/Notes/node_modules/x.js", {"absent", "", "", std::nullopt, ""}},
      {"root/Notes/lib/node_modules",
       {"dir", fx.id("root/Notes/lib"), "node_modules", std::nullopt, ""}},
      {"root/Notes/lib/node_modules/y.js",
       {"file", fx.id("root/Notes/lib/node_modules"), "y.js", std::nullopt, ""}},
      {"root/Notes/venv", {"dir", top, "venv", std::nullopt, "hL"}},
      {"root/Notes/venv/pyvenv.cfg", {"absent", "", "", std::nullopt, ""}},
      {"root/Notes/tool/pyvenv.cfg",
       {"dir", fx.id("root/Notes/tool"), "pyvenv.cfg", std::nullopt, ""}},
      {"root/Notes/tool/pyvenv.cfg/z.md",
       {"file", fx.id("root/Notes/tool/pyvenv.cfg"), "z.md", "z", "n"}},
      {"root/Notes/.git", {"dir", top, ".git", std::nullopt, ""}},
      {"root/Notes/.git/config", {"absent", "", "", std::nullopt, ""}},
      {"root/Notes/~$plan.md", {"file", top, "~$plan.md", std::nullopt, "hL"}},
      {"root/Notes/pic.png", {"file", top, "pic.png", std::nullopt, ""}},
      {"root/Notes/.TRASH", {"absent", "", "", std::nullopt, ""}},
      {"root/Notes/.TRASH/t.md", {"file", "@trash", "t.md", "gone", "n"}},
      {"root/Notes/sub/.trash", {"dir", fx.id("root/Notes/sub"), ".trash", std::nullopt, ""}},
      {"root/Notes/sub/.trash/u.md", {"absent", "", "", std::nullopt, ""}},
      {"root/Notes/n\xff.md", {"file", top, "n\xEF\xBF\xBD.md", "odd name", "n"}},
      {"root/Notes/to_sub", {"file", top, "to_sub", std::nullopt, ""}},
  };
  // The table has 15 entries that are present, 6 folders and 9 files. The folders lib, tool and
  // sub are not in it, which brings the total checked below to 18. A new file in the setup has to
  // change that number too.
  for (const auto& c : cases) {
    const Row got = row_of(q.snapshot, fx.id(c.path));
    EXPECT_EQ(got.kind, c.want.kind) << c.path;
    EXPECT_EQ(got.parent, c.want.parent) << c.path;
    EXPECT_EQ(got.name, c.want.name) << c.path;
    EXPECT_EQ(got.text, c.want.text) << c.path;
    EXPECT_EQ(got.flags, c.want.flags) << c.path;
  }
  // Everything listed is accounted for: the table's entries and the folders above them.
  EXPECT_EQ(q.snapshot.dirs.size() + q.snapshot.files.size(), 18u);
}

TEST(ShelfFolderScan, CarriedFilesAreHashedUpToTheLargestSize) {
  ShelfFixture fx;
  fx.scratch.mkdir("store");
  // From here on pictures are carried, so they get the n flag that pic.png lacks in the test
  // above. The limit is inclusive: 1000 bytes still fit, 1001 do not.
  fx.shelf->carry_files(CarriedFiles{fx.scratch.path("store"), 1000});
  fx.scratch.write("root/Notes/fits.png", std::string(1000, 'a'));
  fx.scratch.write("root/Notes/big.png", std::string(1001, 'b'));
  const ScanQuiet q = quiet(fx.shelf->snapshot(std::nullopt));
  const Row fits = row_of(q.snapshot, fx.id("root/Notes/fits.png"));
  // Has to stop the test on failure, because the next lines dereference the optional.
  ASSERT_TRUE(fits.text.has_value());
  EXPECT_TRUE(files::is_content_reference(*fits.text));
  EXPECT_EQ(files::content_size_of(*fits.text), 1000u);
  EXPECT_EQ(fits.flags, "n");
  const Row big = row_of(q.snapshot, fx.id("root/Notes/big.png"));
  // A file over the limit stays in the listing, marked l, but has no reference.
  EXPECT_EQ(big.text, std::nullopt);
  EXPECT_EQ(big.flags, "nl");
  // The same answer again, from the cache or not.
  EXPECT_EQ(
      row_of(quiet(fx.shelf->snapshot(std::nullopt)).snapshot, fx.id("root/Notes/fits.png")).text,
      fits.text);
}

// A chain of folders `levels` deep with `name` at each level below `top`, made and removed through
// descriptors: its paths are longer than any path call takes.
class DeepChain {
 public:
  // Each step makes the next folder relative to the descriptor of the one above, so no call sees
  // more than one name. The parent is stored before its child is opened; with 20 levels fds_ ends
  // with 21 descriptors, fds_[0] being top and fds_[20] the deepest folder.
  DeepChain(const std::string& top, std::string name, int levels) : name_(std::move(name)) {
    int at = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(at, 0);
    for (int i = 0; i < levels && at >= 0; ++i) {
      EXPECT_EQ(::mkdirat(at, name_.c_str(), 0755), 0);
      fds_.push_back(at);
      at = ::openat(at, name_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      EXPECT_GE(at, 0);
    }
    const int note = ::openat(at, "deep.md", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(note, 0);
    ::close(note);
    fds_.push_back(at);
  }
  // Works from the bottom up, since a folder can be removed only when it is empty. With 21
  // descriptors the loop visits i = 19 down to 0 and removes the child of fds_[i]; top itself
  // stays. The decrement inside the condition keeps the unsigned index from passing below zero.
  ~DeepChain() {
    (void)::unlinkat(fds_.back(), "deep.md", 0);
    ::close(fds_.back());
    for (std::size_t i = fds_.size() - 1; i-- > 0;) {
      (void)::unlinkat(fds_[i], name_.c_str(), AT_REMOVEDIR);
      ::close(fds_[i]);
    }
  }
  // A copy would close the same descriptors and remove the same folders a second time.
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;

 private:
  std::string name_;
  // Owned descriptors, ordered from top to the deepest folder; the destructor depends on this
  // order.
  std::vector<int> fds_;
};

TEST(ShelfFolderScan, APathLongerThanTheSystemTakesIsUnreadableNotBusy) {
  ShelfFixture fx;
  fx.scratch.write("root/Notes/a.md", "a");
  // Twenty names of 250 bytes: about 5,000 bytes below the shelf folder.
  {
    // Twenty names with their slashes make 20 * 251 = 5020 bytes, above the 4095 in the message.
    // The chain is gone at the end of this block, so the scan after it must be quiet again.
    DeepChain chain(fx.scratch.path("root/Notes"), std::string(250, 'd'), 20);
    EXPECT_EQ(reason(fx.shelf->snapshot(std::nullopt)),
              "unreadable: a path in the folder is longer than 4095 bytes");
  }
  EXPECT_EQ(reason(fx.shelf->snapshot(std::nullopt)), "quiet");
}

// A note whose bytes are not on disk has no text: root can open it for reading all the same, and
// would read zeros.
TEST(ShelfFolderScan, ANoteWithoutItsBytesHasNoTextNeverZeros) {
  ShelfFixture fx;
  auto& s = fx.scratch;
  s.write("root/Notes/here.md", "words");
  {
    const int dir = ::open(s.path("root/Notes").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // Creates a file that has a name and a size but no content on disk, next to here.md, which
    // shows that ordinary notes are still read in the same scan.
    EXPECT_TRUE(cloudfiles::create_placeholder(dir, "away.md", "note-away", 40));
    ::close(dir);
  }
  const ScanQuiet q = quiet(fx.shelf->snapshot(std::nullopt));
  EXPECT_EQ(row_of(q.snapshot, fx.id("root/Notes/here.md")).text, "words");
  const Row away = row_of(q.snapshot, fx.id("root/Notes/away.md"));
  EXPECT_EQ(away.kind, "file");
  EXPECT_EQ(away.text, std::nullopt);
}

TEST(ShelfFolderScan, UnpinnedFilesLoseTheirBytesAfterAQuietAnswer) {
  ShelfFixture fx;
  auto& s = fx.scratch;
  const std::string store = s.mkdir("store");
  fx.shelf->carry_files(CarriedFiles{store, 1 << 20});
  const std::string bytes(5000, 'p');
  const std::string identity = sys::hex_lower(sys::sha256(bytes));
  // The store holds the same bytes under their hash before the scan, and each placeholder below
  // carries that hash as its identity.
  s.write("store/" + identity, bytes);
  const struct {
    const char* name;
    cloudfiles::Pin pin;
    bool dropped;
  } cases[] = {
      {"freed.png", cloudfiles::Pin::unpinned, true},
      {"pinned.png", cloudfiles::Pin::pinned, false},
      {"either.png", cloudfiles::Pin::unspecified, false},
  };
  // The three files differ only in their pin, so a difference in what stays on disk can come from
  // nothing else.
  for (const auto& c : cases) {
    const std::string path = s.write("root/Notes/" + std::string(c.name), bytes);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    cloudfiles::Change change;
    change.identity = identity;
    change.pin = c.pin;
    change.mark_in_sync = true;
    ASSERT_EQ(*cloudfiles::convert_to_placeholder(fd, change, std::nullopt),
              cloudfiles::Outcome::done);
    ::close(fd);
  }
  const std::string reference = files::content_reference(identity, bytes.size());
  // The bytes of freed.png are already gone when the first scan returns. The second round
  // therefore shows that its reference stays the same without any bytes on disk to hash.
  for (int round = 0; round < 2; ++round) {
    const ScanQuiet q = quiet(fx.shelf->snapshot(std::nullopt));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      EXPECT_EQ(row_of(q.snapshot, fx.id("root/Notes/" + std::string(c.name))).text, reference);
      sys::SysResult<sys::Handle> h =
          sys::open_attributes(s.path("root/Notes/" + std::string(c.name)));
      ASSERT_TRUE(h.ok());
      EXPECT_EQ(sys::placeholder_state(*h)->present, !c.dropped);
    }
  }
}

TEST(ShelfFolderScan, AWideTreeIsListedWholeAndAFailureAnywhereStopsTheWalk) {
  ShelfFixture fx;
  auto& s = fx.scratch;
  constexpr int folders = 24;
  for (int f = 0; f < folders; ++f) {
    for (int sub = 0; sub < 2; ++sub) {
      for (int n = 0; n < 3; ++n) {
        // The text repeats the file's own path and number, so a record that got another file's
        // words or parent is noticed below.
        const std::string at = "root/Notes/f" + std::to_string(f) + "/s" + std::to_string(sub);
        s.write(at + "/n" + std::to_string(n) + ".md", at + " " + std::to_string(n));
      }
    }
  }
  // The folders are shared out among threads: every entry once, under its own folder.
  for (int round = 0; round < 3; ++round) {
    const ScanQuiet q = quiet(fx.shelf->snapshot(std::nullopt));
    // 24 folders with 2 subfolders each give 24 + 48 = 72 folders, and 3 notes in each subfolder
    // give 144 files.
    EXPECT_EQ(q.snapshot.dirs.size(), static_cast<std::size_t>(folders * 3));
    EXPECT_EQ(q.snapshot.files.size(), static_cast<std::size_t>(folders * 6));
    for (int f = 0; f < folders; f += 7) {
      const std::string at = "root/Notes/f" + std::to_string(f) + "/s1";
      const Row row = row_of(q.snapshot, fx.id(at + "/n2.md"));
      EXPECT_EQ(row.parent, fx.id(at));
      EXPECT_EQ(row.text, at + " 2");
      EXPECT_EQ(row_of(q.snapshot, fx.id(at)).parent, fx.id("root/Notes/f" + std::to_string(f)));
    }
  }
  // A folder that cannot be listed, early or late in the walk, answers busy whichever thread
  // meets it, and the next scan is quiet.
  for (int passed : {1, 5, 20, 40, 60}) {
    FaultScript script;
    // The first rule lets `passed` listings through, the second makes the next one fail with EIO
    // once. The tree has 73 folders to list, the shelf folder included, so even 60 falls within
    // the walk.
    script.on({sys::faults::Call::list, "", 0, passed}).on({sys::faults::Call::list, "", EIO, 1});
    {
      sys::faults::ScopedHook hook(script);
      EXPECT_EQ(reason(fx.shelf->snapshot(std::nullopt)), "busy") << passed;
    }
    EXPECT_EQ(reason(fx.shelf->snapshot(std::nullopt)), "quiet") << passed;
  }
}

// Waits until the clock that stamps files has moved past `when`.
void wait_past(const timespec& when) {
  // Equality is not enough: a write in the same tick would get the same time. With `when` at 5 s
  // 900 ns, a clock at 5 s 900 ns keeps waiting and one at 6 s 0 ns returns.
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > when.tv_sec || (now.tv_sec == when.tv_sec && now.tv_nsec > when.tv_nsec)) {
      return;
    }
    std::this_thread::yield();
  }
}

// Stamps: a note still at the stamp the page names is listed without its words; any write moves
// the stamp, even one that keeps the size and puts the last-write time back.
TEST(ShelfFolderScan, ANoteAtItsKnownStampIsListedWithoutItsWords) {
  ShelfFixture fx;
  auto& s = fx.scratch;
  s.write("root/Notes/a.md", "hello");
  s.write("root/Notes/b.md", "world");
  s.write("root/Notes/bad.md", std::string("\xff\xfe", 2));
  const std::string a = fx.id("root/Notes/a.md");
  const std::string b = fx.id("root/Notes/b.md");
  const std::string bad = fx.id("root/Notes/bad.md");

  // Without stamps asked for, the answer is as it always was.
  const ScanQuiet plain = quiet(fx.shelf->snapshot(std::nullopt));
  EXPECT_EQ(plain.snapshot.files.at(a).stamp, "");
  EXPECT_EQ(plain.snapshot.files.at(a).text, "hello");

  // An empty map is not the same as no map: passing it asks for stamps while none is known yet, so
  // all words are still read.
  const KnownStamps none;
  const ScanQuiet first = quiet(fx.shelf->snapshot(std::nullopt, &none, 0));
  const std::string stamp_a = first.snapshot.files.at(a).stamp;
  EXPECT_NE(stamp_a, "");
  EXPECT_EQ(first.snapshot.files.at(a).text, "hello");
  EXPECT_EQ(first.snapshot.files.at(bad).stamp, "") << "no words were read, so no stamp";

  // The stamp for a is the true one, the one for b is made up. Only a may come back without its
  // words.
  KnownStamps known{{a, stamp_a}, {b, "1:2:3"}};
  const ScanQuiet second = quiet(fx.shelf->snapshot(std::nullopt, &known, 0));
  const SnapshotFile& same = second.snapshot.files.at(a);
  EXPECT_TRUE(same.same);
  EXPECT_EQ(same.text, std::nullopt);
  EXPECT_EQ(same.stamp, stamp_a);
  EXPECT_EQ(row_of(second.snapshot, a).flags, "n");
  EXPECT_FALSE(second.snapshot.files.at(b).same) << "another stamp: the words come";
  EXPECT_EQ(second.snapshot.files.at(b).text, "world");

  // A stamp younger than the settling time is neither given nor trusted.
  const ScanQuiet young = quiet(fx.shelf->snapshot(std::nullopt, &known, 3'600'000'000'000));
  EXPECT_FALSE(young.snapshot.files.at(a).same);
  EXPECT_EQ(young.snapshot.files.at(a).text, "hello");
  EXPECT_EQ(young.snapshot.files.at(a).stamp, "");

  // Rewritten in place with as many bytes, its last-write time put back (touch -d). The rewrite
  // waits for the clock's next tick: within the tick the settling time is what protects.
  struct stat before {};
  ASSERT_EQ(::stat(s.path("root/Notes/a.md").c_str(), &before), 0);
  // The change time is what gives the rewrite away. utimensat can put back the access and
  // last-write times but not this one, so the clock must have moved on before the write.
  wait_past(before.st_ctim);
  s.write("root/Notes/a.md", "hallo");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, s.path("root/Notes/a.md").c_str(), times, 0), 0);
  // The write must have kept the same file. With a new id the known stamp would not apply at all,
  // and the checks below would prove nothing.
  ASSERT_EQ(fx.id("root/Notes/a.md"), a);
  const ScanQuiet third = quiet(fx.shelf->snapshot(std::nullopt, &known, 0));
  EXPECT_FALSE(third.snapshot.files.at(a).same);
  EXPECT_EQ(third.snapshot.files.at(a).text, "hallo");
  EXPECT_NE(third.snapshot.files.at(a).stamp, stamp_a);
}

TEST(ShelfFolderScan, MissingReplacedAndMoved) {
  ShelfFixture fx;
  auto& s = fx.scratch;
  // Without an expected id any folder at the path is accepted, and the answer tells which one it
  // was. Passing that id to later scans is what allows "replaced" to be told from "quiet".
  const std::string first_root = quiet(fx.shelf->snapshot(std::nullopt)).root;
  EXPECT_EQ(quiet(fx.shelf->snapshot(first_root)).root, first_root);

  fs::remove_all(s.path("root/Notes"));
  EXPECT_EQ(reason(fx.shelf->snapshot(first_root)), "missing");
  s.mkdir("root/Notes");
  // The new folder has the same path and name but another id.
  EXPECT_EQ(reason(fx.shelf->snapshot(first_root)), "replaced");
  EXPECT_NE(quiet(fx.shelf->snapshot(std::nullopt)).root, first_root);

  // The mirror root moves while the shelf folder is listed: nothing inside changed.
  FaultScript script;
  // The rename runs at the first listing, and error 0 lets the listing itself go on. This comes
  // last because nothing is left at the old path afterwards.
  script.on(
      {sys::faults::Call::list, "", 0, 1, [&] { fs::rename(s.path("root"), s.path("root2")); }});
  sys::faults::ScopedHook hook(script);
  EXPECT_EQ(reason(fx.shelf->snapshot(std::nullopt)), "moved");
}

TEST(ShelfFolderScan, ChangesDuringTheWalkAnswerBusy) {
  ShelfFixture fx;
  auto& s = fx.scratch;
  s.write("root/Notes/a.md", "a");
  s.write("root/Notes/sub/b.md", "b");
  s.write("root/Notes/sub/c.md", "c");
  // The rows share one folder and run in order, so each starts from what the earlier ones left:
  // new.md stays and c.md is gone from then on.
  const struct {
    const char* what;
    FaultScript::Rule rule;
    std::string want;
  } cases[] = {
      {"a file made in a folder already listed",
       {sys::faults::Call::open, "b.md", 0, 1, [&] { s.write("root/Notes/new.md", "n"); }},
       "busy"},
      {"a file removed between its listing and its open",
       {sys::faults::Call::open, "c.md", 0, 1, [&] { fs::remove(s.path("root/Notes/sub/c.md")); }},
       "busy"},
      {"a note edited as it is read",
       {sys::faults::Call::read, "", 0, 1, [&] { s.write("root/Notes/a.md", "edited"); }},
       "busy"},
      {"no room for the folder's watch", {sys::faults::Call::watch, "", ENOSPC, -1}, "unwatchable"},
  };
  for (const auto& c : cases) {
    FaultScript script;
    script.on(c.rule);
    {
      sys::faults::ScopedHook hook(script);
      const std::string got = reason(fx.shelf->snapshot(std::nullopt));
      // Only the beginning is compared, since the reason for a missing watch may go on with
      // details.
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what;
    }
    // Shows that the scan really reached the scripted call, and did so once; otherwise the row
    // would not have tested its change.
    EXPECT_EQ(script.hits(), 1) << c.what;
    // Once the folder holds still again the scan is quiet.
    EXPECT_EQ(reason(fx.shelf->snapshot(std::nullopt)), "quiet") << c.what;
  }
}

TEST(ShelfFolderScan, BesideAStreamOfMovesEveryFileAppearsOnce) {
  ShelfFixture fx;
  auto& s = fx.scratch;
  constexpr int count = 60;
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    const std::string name = "root/Notes/a/n" + std::to_string(i) + ".md";
    s.write(name, "note " + std::to_string(i));
    // Ids are taken before the moves begin, because a rename changes a file's path but not its id.
    ids.push_back(fx.id(name));
  }
  s.mkdir("root/Notes/b");
  std::atomic<bool> stop{false};
  std::atomic<int> scans_done{0};
  std::atomic<int> bursts{0};
  // Bursts of moves run while scans run; between bursts the mover waits for two whole scans,
  // so some walks meet a still folder whatever the machine's load.
  std::thread mover([&] {
    for (int round = 0; !stop;) {
      // `round` runs on across bursts, so with 60 files and 10 moves a burst, six bursts move each
      // file once and the next six move it back.
      for (int k = 0; k < 10; ++k, ++round) {
        const int i = round % count;
        const std::string name = "n" + std::to_string(i) + ".md";
        const bool in_a = fs::exists(s.path("root/Notes/a/" + name));
        // Takes the error in place of an exception, which would end the whole program if it left
        // the thread's function.
        std::error_code ignored;
        fs::rename(s.path(std::string("root/Notes/") + (in_a ? "a/" : "b/") + name),
                   s.path(std::string("root/Notes/") + (in_a ? "b/" : "a/") + name), ignored);
      }
      ++bursts;
      // One scan may already be under way when the burst ends, so the count has to rise by two to
      // be sure of a scan that began afterwards. The wait also watches `stop`, because no more
      // scans are counted once the main loop is over and join would never return.
      const int seen = scans_done;
      while (!stop && scans_done < seen + 2) std::this_thread::yield();
    }
  });
  int quiet_seen = 0;
  // Goes on until there have been five quiet scans and five bursts; the limit of 5000 keeps a
  // folder that never holds still from running forever.
  for (int scan = 0; scan < 5000 && (quiet_seen < 5 || bursts < 5); ++scan) {
    const ScanOutcome outcome = fx.shelf->snapshot(std::nullopt);
    // Counted before the busy check, since the mover waits for scans of any outcome.
    ++scans_done;
    if (std::holds_alternative<ScanBusy>(outcome)) continue;
    const ScanQuiet q = quiet(outcome);
    ++quiet_seen;
    // All 60 ids present and a total of 60 together mean that no file was lost between the two
    // folders and none was added.
    for (const std::string& id : ids) EXPECT_EQ(q.snapshot.files.count(id), 1u);
    EXPECT_EQ(q.snapshot.files.size(), static_cast<std::size_t>(count));
  }
  stop = true;
  mover.join();
  EXPECT_GT(quiet_seen, 0);
  // With the mover joined nothing changes any more, so this scan has no excuse for being busy.
  const ScanQuiet after = quiet(fx.shelf->snapshot(std::nullopt));
  EXPECT_EQ(after.snapshot.files.size(), static_cast<std::size_t>(count));
  RecordProperty("quiet_beside_moves", quiet_seen);
}

}  // namespace
}  // namespace tg::mirror::staging
