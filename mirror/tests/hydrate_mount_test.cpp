// The hydration service on real mounts, through `connect_sync_root`: programs started as
// children read placeholders and get their exact bytes from the stored files or through a fake
// page that stores them and answers `serve`. This process never reads through the mount; it
// looks at the backing folder through the connection's anchor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "cloudfiles/placeholder.h"
#include "cloudfiles/record.h"
#include "erase/capacity.h"
#include "erase/erase.h"
#include "erase/trash.h"
#include "hydrate/connection.h"
#include "hydrate/hydrator.h"
#include "hydrate_fakes.h"
#include "mount_support.h"
#include "sync_root/sync_root.h"
#include "sys/calls.h"
#include "sys/cloud_files.h"
#include "sys/entry_ops.h"
#include "sys/handle.h"
#include "sys/paths.h"
#include "test_support.h"
#include "watch/quiet_writes.h"

namespace tg::mirror::hydrate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::finish;
using testing::identity_of;
using testing::pattern_bytes;
using testing::Ran;
using testing::run;
using testing::Scratch;
using testing::spawn;

// Waits until the watcher has read every event so far: its count of reads holds still for half
// a second.
bool watcher_settled() {
  std::uint64_t reads = watch::reads_so_far();
  return eventually([&] {
    std::this_thread::sleep_for(500ms);
    const std::uint64_t now = watch::reads_so_far();
    return std::exchange(reads, now) == now;
  });
}

// The page: asked for contents, it stores them in the stored files and answers `serve` from its
// own thread, unless told to hold.
class StoringPage final : public FetchAsker {
 public:
  ~StoringPage() override { join(); }
  bool ask(const FetchRequest& request) override {
    const std::lock_guard lock(mutex_);
    asked_.push_back(request);
    if (!hold) {
      workers_.emplace_back([this, request] { answer(request); });
    }
    return true;
  }
  void answer(const FetchRequest& request) {
    std::string bytes;
    std::shared_ptr<Hydrator> service;
    {
      const std::lock_guard lock(mutex_);
      bytes = contents[request.sha256];
      service = hydrator.lock();
    }
    // Written aside, then renamed into place, as the page's stored files are.
    const std::string part = store + "/" + request.sha256 + ".part";
    std::ofstream(part, std::ios::binary) << bytes;
    fs::rename(part, store + "/" + request.sha256);
    if (service) (void)service->serve(request.id);
  }
  std::vector<FetchRequest> asked() {
    const std::lock_guard lock(mutex_);
    return asked_;
  }
  void join() {
    std::vector<std::thread> workers;
    {
      const std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
  }

  std::mutex mutex_;
  bool hold = false;
  std::string store;
  std::weak_ptr<Hydrator> hydrator;
  std::map<std::string, std::string> contents;

 private:
  std::vector<FetchRequest> asked_;
  std::vector<std::thread> workers_;
};

class HydrateMount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::fuse_missing(); !why.empty()) GTEST_SKIP() << why;
    places =
        cloudfiles::Places{s.path("data/tessel-cloudfiles"), s.path("config/gtk-3.0/bookmarks")};
    root = s.path("TesselGrove");
    s.mkdir("TesselGrove/notes");
    s.mkdir("TesselGrove/.staging");
    s.mkdir("TesselGrove/shelf/.trash");
    s.write("TesselGrove/.staging/kept.md", "staged");
    s.write("TesselGrove/shelf/.trash/old.md", "trashed");
    s.write("TesselGrove/shelf/x.md", "x");
    cloudfiles::SyncRoots roots(places);
    ASSERT_TRUE(sync_root::register_sync_root(roots, root, "Tessel Grove", "icon", "1.0"));
    page->store = s.mkdir("store");
    connect();
  }

  void connect(std::chrono::milliseconds request_timeout = std::chrono::seconds(60),
               std::chrono::milliseconds keeper_every = std::chrono::seconds(15)) {
    HydratorOptions options;
    options.keeper_every = keeper_every;
    auto started = start_hydrator(page->store, page, options);
    ASSERT_TRUE(started) << started.error();
    hydrator = *started;
    {
      const std::lock_guard lock(page->mutex_);
      page->hydrator = hydrator;
    }
    ConnectOptions connect_options;
    connect_options.places = places;
    connect_options.request_timeout = request_timeout;
    auto connected = connect_sync_root(root, counters, hydrator, connect_options);
    ASSERT_TRUE(connected) << connected.error();
    connection = std::move(connected).value();
    ASSERT_TRUE(connection->mounted()) << connection->why_not_mounted();
  }

  void TearDown() override {
    page->join();
    connection.reset();
    if (!root.empty() && testing::mounted_at(root)) {
      ADD_FAILURE() << "a mount was left behind";
      mounts::detach(root);
    }
  }

  // A dehydrated placeholder of `bytes` at `relative`, made in the backing folder through the
  // anchor; the page knows its bytes.
  std::string placeholder(const std::string& relative, const std::string& bytes) {
    const std::string identity = identity_of(bytes);
    {
      const std::lock_guard lock(page->mutex_);
      page->contents[identity] = bytes;
    }
    const sys::PathParts parts = sys::split_path(root + "/" + relative);
    EXPECT_TRUE(sys::create_placeholder(parts.parent, parts.name, identity, bytes.size()));
    return root + "/" + relative;
  }
  void store(const std::string& bytes) { s.write("store/" + identity_of(bytes), bytes); }
  // What the mirror owns of a placeholder made with `placeholder`: its id and its content.
  erase::Owned owned_placeholder(const std::string& relative, const std::string& bytes) {
    erase::Owned owned;
    sys::SysResult<sys::Handle> entry =
        sys::open_entry(placeholder(relative, bytes), sys::OpenMode::attributes);
    EXPECT_TRUE(entry);
    if (!entry) return owned;
    sys::SysResult<sys::FileIdText> id = sys::file_id_text(*entry);
    EXPECT_TRUE(id);
    if (id) owned.files[id->id] = identity_of(bytes);
    return owned;
  }

  cloudfiles::Record record(const std::string& relative) {
    sys::SysResult<sys::Handle> entry =
        sys::open_entry(root + "/" + relative, sys::OpenMode::attributes);
    EXPECT_TRUE(entry);
    if (!entry) return {};
    cloudfiles::CfResult<cloudfiles::Record> r = cloudfiles::read_record(entry->fd());
    EXPECT_TRUE(r);
    return r ? *r : cloudfiles::Record{};
  }

  // Readers are answered while the bytes are flushed; the bytes are called present just after.
  bool marked_present(const std::string& relative) {
    return eventually([&] { return cloudfiles::wholly_present(record(relative)); });
  }

  Scratch s;
  cloudfiles::Places places;
  std::string root;
  std::shared_ptr<watch::ChangeCounters> counters = std::make_shared<watch::ChangeCounters>();
  std::shared_ptr<StoringPage> page = std::make_shared<StoringPage>();
  std::shared_ptr<Hydrator> hydrator;
  std::unique_ptr<SyncRootConnection> connection;
};

TEST_F(HydrateMount, ProgramsGetExactBytesFromTheStoreAndThroughThePage) {
  const std::string stored = pattern_bytes(3 * (1 << 20) + 17, 1);
  const std::string fetched = pattern_bytes(200000, 2);
  const std::string small = "a note's words\n";
  store(stored);
  const std::string a = placeholder("notes/stored.bin", stored);
  const std::string b = placeholder("notes/fetched.bin", fetched);
  ASSERT_TRUE(sys::make_directory(root + "/Upper"));  // below the mount, through the anchor
  const std::string c = placeholder("Upper/Note.md", small);

  Ran cat = run({"cat", a});
  ASSERT_TRUE(cat.ok()) << cat.err;
  EXPECT_TRUE(cat.out == stored);
  EXPECT_TRUE(page->asked().empty());

  const std::string copy = s.path("copy.bin");
  Ran cp = run({"cp", b, copy});
  ASSERT_TRUE(cp.ok()) << cp.err;
  std::ifstream copied(copy, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(copied), {}) == fetched);

  Ran py = run(testing::python_read(c));
  ASSERT_TRUE(py.ok()) << py.out << py.err;
  EXPECT_EQ(py.out, small);

  const std::vector<FetchRequest> asked = page->asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].folder, "notes");
  EXPECT_EQ(asked[0].sha256, identity_of(fetched));
  EXPECT_EQ(asked[0].size, fetched.size());
  EXPECT_EQ(asked[1].folder, "upper");  // the lower-case normal form
  EXPECT_TRUE(marked_present("notes/fetched.bin"));
}

TEST_F(HydrateMount, TwoReadersMakeOneFetch) {
  page->hold = true;
  const std::string bytes = pattern_bytes(300000, 3);
  const std::string a = placeholder("notes/a.bin", bytes);
  testing::Child first = spawn({"cat", a});
  ASSERT_TRUE(eventually([&] { return page->asked().size() == 1; }));
  testing::Child second = spawn(testing::python_read(a));
  ASSERT_TRUE(eventually(
      [&] { return testing::blocked_in_read(first.pid) && testing::blocked_in_read(second.pid); }));
  page->answer(page->asked()[0]);
  EXPECT_TRUE(finish(first).out == bytes);
  EXPECT_TRUE(finish(second).out == bytes);
  EXPECT_EQ(page->asked().size(), 1u);
}

TEST_F(HydrateMount, CtrlCCancelsAndALateServeAnswersFalse) {
  page->hold = true;
  const std::string bytes = pattern_bytes(20000, 4);
  const std::string a = placeholder("notes/a.bin", bytes);
  testing::Child waiting = spawn({"cat", a});
  ASSERT_TRUE(eventually([&] { return hydrator->pending_count() == 1; }));
  kill(waiting.pid, SIGINT);
  Ran cat = finish(waiting);
  EXPECT_FALSE(cat.ok());
  EXPECT_TRUE(cat.out.empty()) << "no byte, and never zeros";
  ASSERT_TRUE(eventually([&] { return hydrator->pending_count() == 0; }));
  EXPECT_FALSE(hydrator->serve(page->asked()[0].id));
  EXPECT_FALSE(record("notes/a.bin").all_present);
}

TEST_F(HydrateMount, TheKeepersKeepAliveCarriesAFetchPastTheFiltersTimeout) {
  // Scaled down: the filter gives up after 2 s without word, the keeper speaks every 250 ms.
  connection.reset();
  hydrator.reset();
  connect(std::chrono::seconds(2), std::chrono::milliseconds(250));
  page->hold = true;
  const std::string bytes = pattern_bytes(50000, 12);
  const std::string a = placeholder("notes/a.bin", bytes);
  testing::Child waiting = spawn({"cat", a});
  ASSERT_TRUE(eventually([&] { return page->asked().size() == 1; }));
  // More than two of the filter's timeouts pass while the page works.
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(hydrator->pending_count(), 1u) << "the filter cancelled the fetch";
  page->answer(page->asked()[0]);
  Ran cat = finish(waiting);
  ASSERT_TRUE(cat.ok()) << cat.err;
  EXPECT_TRUE(cat.out == bytes);
}

TEST_F(HydrateMount, AStoredCopyOneByteShortIsSetAsideAndThePageAsked) {
  const std::string bytes = pattern_bytes(70000, 5);
  const std::string id = identity_of(bytes);
  s.write("store/" + id, bytes.substr(0, bytes.size() - 1));
  const std::string a = placeholder("notes/a.bin", bytes);
  Ran cat = run({"cat", a});
  ASSERT_TRUE(cat.ok()) << cat.err;
  EXPECT_TRUE(cat.out == bytes);
  ASSERT_EQ(page->asked().size(), 1u);
  bool aside = false;
  for (const std::string& name : s.names("store")) {
    aside = aside || (name.starts_with(id) && name.ends_with(".part") && name != id + ".part");
  }
  EXPECT_TRUE(aside) << "the short copy is left for the store's sweep";
}

TEST_F(HydrateMount, DeletesAndMovesOfTheMirrorsOwnPlacesAreRefused) {
  struct Case {
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {{"rm", root + "/.staging/kept.md"}},
      {{"rm", "-r", root + "/shelf/.trash"}},
      {{"mv", root + "/shelf/.trash/old.md", root + "/notes/old.md"}},
      {{"mv", root + "/shelf/x.md", root + "/.staging/x.md"}},
      // Into the trash is allowed, over a trash entry is a delete of it.
      {{"mv", "-f", root + "/shelf/x.md", root + "/shelf/.trash/old.md"}},
  };
  std::uint64_t refused = counters->refused.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    Ran ran = run(c.argv);
    EXPECT_FALSE(ran.ok());
    EXPECT_NE(ran.err.find("Permission denied"), std::string::npos) << ran.err;
    EXPECT_GT(counters->refused.load(), refused);
    refused = counters->refused.load();
  }
  EXPECT_TRUE(s.exists("TesselGrove/.staging/kept.md"));
  EXPECT_EQ(run({"cat", root + "/shelf/.trash/old.md"}).out, "trashed");
  // Allowed: a note into its shelf's trash and out again.
  EXPECT_TRUE(run({"mv", root + "/shelf/x.md", root + "/shelf/.trash/x.md"}).ok());
  EXPECT_TRUE(run({"mv", root + "/shelf/.trash/x.md", root + "/shelf/x.md"}).ok());
}

TEST_F(HydrateMount, FreeingSpaceDropsTheBytesAndTheNextReadFetchesAgain) {
  const std::string bytes = pattern_bytes(90000, 6);
  const std::string a = placeholder("notes/a.bin", bytes);
  EXPECT_TRUE(run({"cat", a}).out == bytes);
  ASSERT_TRUE(marked_present("notes/a.bin"));
  // The kernel may hold the reader's file a moment after it ended (busy): ask again, as a
  // person would.
  ASSERT_TRUE(eventually([&] {
    return run(testing::python_do("  os.setxattr(p, 'user.tesselgrove.pin', b'unpinned')", a)).ok();
  }));
  EXPECT_FALSE(record("notes/a.bin").all_present);
  // The stored copy serves the next reader; the page is not asked again.
  const std::size_t asked = page->asked().size();
  EXPECT_TRUE(run({"cat", a}).out == bytes);
  EXPECT_TRUE(marked_present("notes/a.bin"));
  EXPECT_EQ(page->asked().size(), asked);

  // A file changed since it was marked in sync keeps its bytes.
  const std::string edited = placeholder("notes/b.bin", pattern_bytes(5000, 7));
  ASSERT_TRUE(run({"cat", edited}).ok());
  ASSERT_TRUE(run(testing::python_do("  open(p, 'r+b').write(b'changed')", edited)).ok());
  Ran refused =
      run(testing::python_do("  os.setxattr(p, 'user.tesselgrove.pin', b'unpinned')", edited));
  EXPECT_EQ(refused.out, "errno " + std::to_string(EACCES) + "\n");
}

TEST_F(HydrateMount, ANoteDeeperThanAPathCanNameIsReadFreedAndKeptCurrent) {
  // 24 folders of 200 bytes and a placeholder at the bottom, made while nothing is mounted one
  // descriptor at a time: no single path reaches it, about 4,800 bytes below the root.
  connection.reset();
  const std::string level(200, 'd');
  constexpr int kDepth = 24;
  const std::string bytes = pattern_bytes(50000, 8);
  {
    const std::lock_guard lock(page->mutex_);
    page->contents[identity_of(bytes)] = bytes;
  }
  std::string below;
  {
    int at = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < kDepth && at >= 0; ++i) {
      const int made = mkdirat(at, level.c_str(), 0755);
      const int next =
          made == 0 ? openat(at, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      close(at);
      at = next;
      below += level + "/";
    }
    ASSERT_GE(at, 0);
    EXPECT_TRUE(cloudfiles::create_placeholder(at, "deep.bin", identity_of(bytes), bytes.size()));
    for (const char* plain : {"plain.md", "gone.md"}) {
      const int fd = openat(at, plain, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      EXPECT_EQ(write(fd, "old", 3), 3);
      close(fd);
    }
    close(at);
  }
  connect();

  // A program walks down as a shell's `cd` does, reads the note and frees its space.
  const std::string walk =
      "  os.chdir(p)\n"
      "  for i in range(int(sys.argv[3])): os.chdir(sys.argv[2])\n"
      "  print(open('deep.bin', 'rb').read() == bytes.fromhex(sys.argv[4]))\n";
  std::string hex;
  sys::hex_lower(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), hex);
  const auto python = [&](const std::string& then) {
    std::vector<std::string> argv = testing::python_do(walk + then, root);
    argv.push_back(level);
    argv.push_back(std::to_string(kDepth));
    argv.push_back(hex);
    return run(argv);
  };
  const std::uint64_t before = counters->changes.load();
  Ran read = python("  print('read')");
  EXPECT_EQ(read.out, "True\nread\n") << read.err;
  // The watcher watches down there too: the hydration is no change (once the watcher has read
  // what it wrote), a note made there through the mount is one.
  ASSERT_TRUE(watcher_settled());
  EXPECT_EQ(counters->changes.load(), before);
  EXPECT_EQ(python("  open('outside.md', 'w').write('x')").out, "True\n");
  EXPECT_TRUE(eventually([&] { return counters->changes.load() > before; }));
  ASSERT_TRUE(marked_present(below + "deep.bin"));
  // The kernel may hold the reader's file a moment after it ended (busy): ask again.
  Ran freed;
  EXPECT_TRUE(eventually([&] {
    freed = python("  os.setxattr('deep.bin', 'user.tesselgrove.pin', b'unpinned')");
    return freed.ok();
  })) << freed.out
      << freed.err;
  EXPECT_FALSE(record(below + "deep.bin").all_present);
  // The stored copy serves the next reader; the page is not asked again.
  const std::size_t asked = page->asked().size();
  EXPECT_EQ(python("  print('again')").out, "True\nagain\n");
  EXPECT_EQ(page->asked().size(), asked);

  // What the layer changes down there, the kernel's caches forget, though no path names it.
  const std::string look = "  print(open('plain.md').read(), os.path.exists('gone.md'))";
  EXPECT_EQ(python(look).out, "True\nold True\n");
  {
    sys::SysResult<sys::Handle> file =
        sys::open_entry(root + "/" + below + "plain.md", sys::OpenMode::write_file);
    ASSERT_TRUE(file);
    EXPECT_EQ(sys::calls::write(file->fd(), "new!", 4), 4);
    sys::SysResult<sys::Handle> folder =
        sys::open_entry(root + "/" + below.substr(0, below.size() - 1), sys::OpenMode::folder);
    ASSERT_TRUE(folder);
    EXPECT_EQ(sys::calls::unlinkat(folder->fd(), "gone.md", 0), 0);
  }
  EXPECT_EQ(python(look).out, "True\nnew! False\n");
  // A note made there by its whole path: its folder's times are shown as they now are.
  const std::string times = "  print(os.stat('.').st_mtime_ns)";
  ASSERT_TRUE(python(times).ok());
  const std::string fresh = root + "/" + below + "fresh.md";
  const int made = sys::calls::openat(AT_FDCWD, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(made, 0);
  sys::calls::close(made);
  sys::SysResult<sys::Handle> folder =
      sys::open_entry(root + "/" + below.substr(0, below.size() - 1), sys::OpenMode::folder);
  ASSERT_TRUE(folder);
  struct stat st {};
  ASSERT_EQ(fstat(folder->fd(), &st), 0);
  EXPECT_EQ(
      python(times).out,
      "True\n" + std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) + "\n");
}

TEST_F(HydrateMount, HydratingAHundredNotesLeavesChangesAsTheyWere) {
  // The placeholders are made while nothing is connected, so that the watcher starts on them
  // and no change of theirs can arrive late: after connecting, only the hydration writes.
  connection.reset();
  std::vector<std::string> argv = {"cat"};
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    const std::string bytes = "note " + std::to_string(i) + "\n" + pattern_bytes(3000, 100 + i);
    if (i % 2 == 0) store(bytes);  // half from the store, half through the page
    argv.push_back(placeholder("notes/n" + std::to_string(i) + ".md", bytes));
    expected += bytes;
  }
  connect();
  const std::uint64_t before = counters->changes.load();
  Ran cat = run(argv);
  ASSERT_TRUE(cat.ok()) << cat.err;
  EXPECT_TRUE(cat.out == expected);
  EXPECT_TRUE(marked_present("notes/n99.md"));
  // Until the watcher has read what the hydration wrote.
  ASSERT_TRUE(watcher_settled());
  EXPECT_EQ(counters->changes.load(), before);
}

TEST_F(HydrateMount, WritesThroughTheMountCountAsChangesEvenRightAfterAHydration) {
  const std::string appended = placeholder("notes/appended.md", "old words\n");
  const std::string rewritten = placeholder("notes/rewritten.md", "first words\n");
  ASSERT_TRUE(watcher_settled());
  // `>>` on a dehydrated note: the append hydrates it first, so the watcher reads the person's
  // bytes in the moment it passes over as the hydration's.
  std::uint64_t before = counters->changes.load();
  Ran append = run(testing::python_do("  open(p, 'a').write('my new line\\n')", appended));
  ASSERT_TRUE(append.ok()) << append.err;
  ASSERT_TRUE(watcher_settled());
  EXPECT_GT(counters->changes.load(), before);
  // Read, then rewritten at once: both the cut and the write are the person's.
  before = counters->changes.load();
  Ran rewrite = run(
      testing::python_do("  open(p).read()\n  open(p, 'w').write('my own words\\n')", rewritten));
  ASSERT_TRUE(rewrite.ok()) << rewrite.err;
  ASSERT_TRUE(watcher_settled());
  EXPECT_GT(counters->changes.load(), before);
  EXPECT_EQ(run(testing::python_read(appended)).out, "old words\nmy new line\n");
  EXPECT_EQ(run(testing::python_read(rewritten)).out, "my own words\n");
}

TEST_F(HydrateMount, ErasingAShelfDeletesItsOwnedPlaceholdersWhoseBytesAreAbsent) {
  // The erase runs while connected, below the mount; the Trash would be the scratch's.
  const testing::TrashHome home(s.path("data/home"));
  ASSERT_TRUE(sys::make_directory(root + "/gone"));
  const erase::Owned owned = owned_placeholder("gone/note.md", "the service's words");
  auto outcome = erase::erase_shelf_folder(root + "/gone", owned, {}, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->deleted, 1u);
  EXPECT_FALSE(outcome->recycled);
  EXPECT_FALSE(sys::open_entry(root + "/gone", sys::OpenMode::attributes));
  EXPECT_FALSE(s.exists("data/home/Trash/files/gone"));
}

TEST_F(HydrateMount, ErasingAShelfFinishesWhileAProgramLooksItUpAllTheTime) {
  // A program (a file manager, a shell prompt) looks the shelf's folder up through the mount
  // every few milliseconds while the shelf is turned off: the erase still deletes what the
  // mirror owns, sends the rest to the Trash with the folder, and the program sees it gone.
  const testing::TrashHome home(s.path("data/home"));
  ASSERT_TRUE(sys::make_directory(root + "/Notes"));
  const erase::Owned owned = owned_placeholder("Notes/note.md", "the service's words");
  s.write("TesselGrove/Notes/.only-here.md", "a person's note\n");
  // The program says "looking" once it has seen the folder, then looks until it is gone.
  testing::Child looker =
      testing::spawn({testing::python(), "-c",
                      "import os, sys, time\np = sys.argv[1]\nseen = False\n"
                      "while os.path.exists(p):\n"
                      "  if not seen:\n    print('looking', flush=True)\n    seen = True\n"
                      "  time.sleep(0.005)\n"
                      "print('gone' if seen else 'never seen', flush=True)\n",
                      root + "/Notes"});
  std::string first;
  for (char c = 0; ::read(looker.out, &c, 1) == 1 && c != '\n';) first.push_back(c);
  EXPECT_EQ(first, "looking");
  auto outcome = erase::erase_shelf_folder(root + "/Notes", owned, {}, std::nullopt);
  const testing::Ran looked = testing::finish(looker);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->deleted, 1u);
  EXPECT_TRUE(outcome->recycled);
  EXPECT_TRUE(looked.ok()) << looked.err;
  EXPECT_EQ(looked.out, "gone\n");
  EXPECT_TRUE(s.exists("data/home/Trash/files/Notes/.only-here.md"));
  EXPECT_FALSE(s.exists("data/home/Trash/files/Notes/note.md"));
}

TEST_F(HydrateMount, TheLayersOwnLookAtTheRootGoesBelowTheMount) {
  // The volume a shelf folder is on, and its top, are the disk's, not the mount's.
  const auto below = erase::volume_top(root + "/shelf");
  const auto beside = erase::volume_top(s.path());
  ASSERT_TRUE(below && beside);
  EXPECT_EQ(*below, *beside);
  EXPECT_EQ(erase::recycle_capacity(root + "/shelf"), erase::recycle_capacity(s.path()));
  // Folders the layer makes below the root are the disk's too, and other programs see them.
  sys::SysResult<sys::Handle> shelf = sys::open_entry(root + "/shelf", sys::OpenMode::folder);
  ASSERT_TRUE(shelf);
  struct stat st {};
  ASSERT_EQ(fstat(shelf->fd(), &st), 0);
  struct stat parent {};
  ASSERT_EQ(stat(s.path().c_str(), &parent), 0);
  EXPECT_EQ(st.st_dev, parent.st_dev);
  ASSERT_TRUE(run({"ls", root}).ok());  // the listing is now cached by the kernel
  ASSERT_TRUE(sys::make_directory(root + "/later"));
  EXPECT_NE(run({"ls", root}).out.find("later\n"), std::string::npos);
}

// The provider of the next test, run as a child of this test program: it connects the root
// named by the environment with a page that never answers and reports each fetch it is asked.
TEST(HydrateMountChild, ServeUntilKilled) {
  const char* root = std::getenv("TG_HYDRATE_CHILD_ROOT");
  if (root == nullptr) GTEST_SKIP() << "runs only as the provider child of another test";
  const std::string base = std::getenv("TG_HYDRATE_CHILD_BASE");
  // TG_HYDRATE_CHILD_READ_ONLY names a file made read-only (as a move to the trash does) once a
  // fetch is asked, reporting how long that took.
  const char* read_only = std::getenv("TG_HYDRATE_CHILD_READ_ONLY");
  class Reporting final : public FetchAsker {
   public:
    explicit Reporting(std::string read_only) : read_only_(std::move(read_only)) {}
    bool ask(const FetchRequest& request) override {
      const std::string line = "asked " + request.sha256 + "\n";
      (void)!write(1, line.data(), line.size());
      if (!read_only_.empty()) {
        std::thread([path = read_only_] {
          const auto start = std::chrono::steady_clock::now();
          sys::set_read_only(path, true);
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start);
          const std::string said = "read-only " + std::to_string(took.count()) + "\n";
          (void)!write(1, said.data(), said.size());
        }).detach();
      }
      return true;
    }

   private:
    std::string read_only_;
  };
  auto hydrator = start_hydrator(
      base + "/store",
      std::make_shared<Reporting>(read_only == nullptr ? "" : std::string(root) + "/" + read_only));
  ASSERT_TRUE(hydrator);
  ConnectOptions options;
  options.places =
      cloudfiles::Places{base + "/data/tessel-cloudfiles", base + "/config/gtk-3.0/bookmarks"};
  auto connected =
      connect_sync_root(root, std::make_shared<watch::ChangeCounters>(), *hydrator, options);
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_TRUE((*connected)->mounted());
  (void)!write(1, "connected\n", 10);
  for (;;) pause();
}

TEST_F(HydrateMount, AKilledProviderLeavesAnErrorNeverZerosAndADetachableMount) {
  connection.reset();  // the child serves the root instead
  const std::string bytes = pattern_bytes(40000, 8);
  const std::string relative = "notes/a.bin";
  const std::string a = placeholder(relative, bytes);
  // The backing folder stays reachable through this descriptor while a dead mount covers it.
  const int held = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const auto absent = [&] {
    const int fd = openat(held, relative.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    cloudfiles::CfResult<cloudfiles::Record> r = cloudfiles::read_record(fd);
    close(fd);
    return r && !r->all_present;
  };

  testing::Child provider =
      spawn({"/proc/self/exe", "--gtest_filter=HydrateMountChild.ServeUntilKilled"},
            {"TG_HYDRATE_CHILD_ROOT=" + root, "TG_HYDRATE_CHILD_BASE=" + s.path()});
  mounts::KillAtEnd provider_ends(provider.pid);
  std::string said;
  const auto hears = [&](const std::string& what) {
    return eventually([&] {
      char buffer[256];
      pollfd p{provider.out, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        const ssize_t n = read(provider.out, buffer, sizeof buffer);
        if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
      }
      return said.find(what) != std::string::npos;
    });
  };
  ASSERT_TRUE(hears("connected\n")) << said;
  testing::Child reader = spawn({"cat", a});
  ASSERT_TRUE(hears("asked " + identity_of(bytes))) << said;
  kill(provider.pid, SIGKILL);
  (void)finish(provider);
  provider_ends.reaped();
  Ran cat = finish(reader);
  EXPECT_FALSE(cat.ok());
  EXPECT_TRUE(cat.out.empty()) << "an error, never zeros";
  EXPECT_TRUE(absent());
  ASSERT_TRUE(testing::mounted_at(root)) << "the dead mount stays until someone detaches it";

  // The next connection detaches it and serves again.
  connect();
  EXPECT_TRUE(run({"cat", a}).out == bytes);
  close(held);
}

// A move to the trash makes the note read-only while a program waits on its fetch: the change
// of mode never waits for that fetch, and a provider killed then leaves no process stuck in the
// kernel and a root that answers at once.
TEST_F(HydrateMount, AModeChangeWhileAReaderWaitsReturnsAndAKilledProviderLeavesNothingStuck) {
  connection.reset();  // the child serves the root instead
  const std::string bytes = pattern_bytes(300000, 9);
  const std::string relative = "notes/a.bin";
  const std::string a = placeholder(relative, bytes);
  testing::Child provider =
      spawn({"/proc/self/exe", "--gtest_filter=HydrateMountChild.ServeUntilKilled"},
            {"TG_HYDRATE_CHILD_ROOT=" + root, "TG_HYDRATE_CHILD_BASE=" + s.path(),
             "TG_HYDRATE_CHILD_READ_ONLY=" + relative});
  mounts::KillAtEnd provider_ends(provider.pid);
  std::string said;
  const auto hears = [&](const std::string& what) {
    return eventually([&] {
      char buffer[256];
      pollfd p{provider.out, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        const ssize_t n = read(provider.out, buffer, sizeof buffer);
        if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
      }
      return said.find(what) != std::string::npos;
    });
  };
  ASSERT_TRUE(hears("connected\n")) << said;
  testing::Child reader = spawn({"cat", a});
  // Killed first when the test walks away: its end frees whatever waits on its pages.
  mounts::KillAtEnd reader_ends(reader.pid);
  ASSERT_TRUE(hears("asked " + identity_of(bytes))) << said;
  ASSERT_TRUE(hears("read-only ")) << "the change of mode waited for the fetch: " << said;
  const std::size_t at = said.find("read-only ") + 10;
  EXPECT_LT(std::stol(said.substr(at)), 1000) << said;

  kill(provider.pid, SIGKILL);
  // A process stuck in the kernel cannot be reaped.
  int status = 0;
  EXPECT_TRUE(eventually([&] { return waitpid(provider.pid, &status, WNOHANG) == provider.pid; }))
      << "the killed provider is stuck in the kernel";
  provider_ends.reaped();
  close(provider.out);
  close(provider.err);
  Ran cat = finish(reader);
  reader_ends.reaped();
  EXPECT_FALSE(cat.ok());
  EXPECT_TRUE(cat.out.empty()) << "an error, never zeros";
  const auto asked = std::chrono::steady_clock::now();
  Ran look = finish(spawn({"stat", root}), std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2))
      << "the root did not answer";
  EXPECT_FALSE(look.ok()) << "a dead mount answers with an error";
  connect();  // detaches the dead mount
  EXPECT_TRUE(run({"cat", a}).out == bytes);
}

}  // namespace
}  // namespace tg::mirror::hydrate
