// The filter answers a fetched file's readers from a copy of its bytes while the flush runs: the
// bytes exactly, never before the whole range is in, never once the flush failed.

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "filter_mount.h"

namespace tg::cloudfiles {
namespace {

using namespace mount_test;

// Stands in for the flush of fetched bytes: each one waits until the test lets it go, then
// flushes for real or fails with the errno it was given.
class HeldFlush {
 public:
  int flush(int fd) {
    std::unique_lock lock(mutex_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    if (result_ != 0) return result_;
    return ::fdatasync(fd) == 0 ? 0 : errno;
  }
  // Every flush from now on ends, with `result` (0: flushed).
  void release(int result) {
    std::lock_guard lock(mutex_);
    released_ = true;
    result_ = result;
    cv_.notify_all();
  }
  // Waits until `n` flushes have begun.
  bool began(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_ >= n; });
  }
  // Holds every flush from now on again.
  void hold() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
  int result_ = 0;
};

class FilterKept : public FilterMount {
 protected:
  void TearDown() override {
    held_->release(EIO);  // nothing waits on a flush while the mount goes
    FilterMount::TearDown();
  }

  FilterOptions held_options() {
    FilterOptions o = options();
    o.flush = [held = held_](int fd) { return held->flush(fd); };
    return o;
  }

  // True once the child has ended (and is left for `finish` to collect).
  static bool exited(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
  }

  // True while the process sits in the system call `number`.
  static bool in_syscall(pid_t pid, long number) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long now = -1;
    return (in >> now) && now == number;
  }

  // True when the child has written something to its standard output (without reading it).
  static bool said_something(const Child& child) {
    pollfd p{child.out, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  std::shared_ptr<HeldFlush> held_ = std::make_shared<HeldFlush>();
};

// The reader is answered while the flush is held, so from the copy; the bytes are called
// present only once the flush is done. A second file is served from memory too only if the
// first one's copy was given back when its fetch ended.
TEST_F(FilterKept, ReadersGetExactBytesFromTheCopyWhileTheFlushRuns) {
  FilterOptions o = held_options();
  o.kept_total = 4u << 20;
  connect(o);
  for (const auto& [name, size] : {std::pair{"a.bin", (3u << 20) + 1}, {"b.bin", 3u << 20}}) {
    SCOPED_TRACE(name);
    const std::string bytes = pattern(size, static_cast<unsigned>(size % 97));
    const std::string path = placeholder(name, bytes, static_cast<unsigned>(size % 97));
    held_->hold();
    Ran cat = run({"cat", path});
    ASSERT_TRUE(cat.ok()) << cat.err;
    EXPECT_TRUE(cat.out == bytes) << "the reader's bytes differ from the file's";
    EXPECT_FALSE(record(name).all_present) << "called present before the flush";
    held_->release(0);
    EXPECT_TRUE(eventually([&] { return record(name).all_present; }));
    EXPECT_TRUE(run({"cat", path}).out == bytes);
  }
  EXPECT_EQ(provider_.fetch_count(), 2u);
}

// A reader that got the first bytes from the copy meets the failure at its next read once the
// flush has failed, and the kernel keeps none of those bytes: the next reader fetches again.
TEST_F(FilterKept, AFlushThatFailsReachesTheReadersAfterItAndTheBytesGoAgain) {
  connect(held_options());
  const std::string bytes = pattern(3u << 20, 41);
  const std::string path = placeholder("a.bin", bytes, 41);
  const auto blocks = [&] {
    struct stat st {};
    EXPECT_EQ(fstatat(connection_->root_fd(), "a.bin", &st, AT_SYMLINK_NOFOLLOW), 0);
    return st.st_blocks;
  };
  const blkcnt_t blocks_before = blocks();
  const std::string first_part = scratch_.path("first-part");
  // Woken through a pipe rather than looking now and then: a reader that came back more than
  // two seconds after the failure would fetch anew rather than meet it.
  const std::string go_on = scratch_.path("go-on");
  ASSERT_EQ(mkfifo(go_on.c_str(), 0600), 0);
  Child reader =
      spawn(python_do("  f = open(p, 'rb', buffering=0)\n"
                      "  first = f.read(65536)\n"
                      "  open('" +
                          first_part +
                          ".new', 'wb').write(first)\n"
                          "  os.rename('" +
                          first_part + ".new', '" + first_part +
                          "')\n"
                          "  open('" +
                          go_on +
                          "', 'rb').read(1)\n"
                          "  while f.read(1 << 20):\n"
                          "    pass\n"
                          "  print('read it all')",
                      path));
  mounts::KillAtEnd reader_ends(reader.pid);  // also when a check below stops the test
  ASSERT_TRUE(held_->began(1));
  ASSERT_TRUE(eventually([&] { return ::access(first_part.c_str(), F_OK) == 0; }));
  held_->release(ENOSPC);
  // The fetch has ended once what it wrote is taken back. A fetch asked after it is held.
  ASSERT_TRUE(eventually([&] { return blocks() == blocks_before; }));
  provider_.locked<int>([&] {
    provider_.mode = FakeProvider::Mode::hold;
    return 0;
  });
  {
    Fd go(open(go_on.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(write(go, "g", 1), 1);
  }
  // Within two seconds of the failure the reader meets it. One that came back later (a loaded
  // machine) asks for the bytes again, and that fetch fails too: never "read it all".
  ASSERT_TRUE(eventually([&] { return exited(reader.pid) || provider_.fetch_count() > 1; }));
  const bool came_back_late = provider_.fetch_count() > 1;
  if (came_back_late) {
    auto [conn, info] = provider_.held_fetch(1);
    conn->fail(info.keys, kStatusCloudFileUnsuccessful);
  }
  Ran read = finish(reader);
  reader_ends.reaped();
  EXPECT_EQ(read.out, "errno " + std::to_string(came_back_late ? EIO : ENOSPC) + "\n") << read.err;
  std::ifstream got(first_part, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(got), {}) == bytes.substr(0, 65536));
  EXPECT_FALSE(record("a.bin").all_present);

  // The kernel kept none of the bytes: the next reader asks for them again.
  held_->release(0);
  provider_.locked<int>([&] {
    provider_.mode = FakeProvider::Mode::serve;
    return 0;
  });
  const std::size_t asked = provider_.fetch_count();
  EXPECT_TRUE(run({"cat", path}).out == bytes);
  EXPECT_EQ(provider_.fetch_count(), asked + 1) << "a reader was answered with bytes never stored";
}

// A copy that carries attributes asks for them right after reading. A placeholder refuses its
// attributes to its owner until the bytes are called present (root reads them anyway): asked
// while the flush runs, the answer waits for it.
TEST_F(FilterKept, AttributesAskedWhileTheFlushRunsAreAnsweredOnceItIsDone) {
  connect(held_options());
  const std::string bytes = pattern(1u << 20, 45);
  const std::string path = placeholder("a.bin", bytes, 45);
  ASSERT_TRUE(run(python_do("  os.setxattr(p, 'user.note', b'kept')", path)).ok());
  ASSERT_TRUE(run({"cat", path}).out == bytes);
  Child asking = spawn(python_do("  print(os.getxattr(p, 'user.note'))", path));
  mounts::KillAtEnd asking_ends(asking.pid);
  if (geteuid() != 0) {
    EXPECT_TRUE(eventually([&] { return in_syscall(asking.pid, SYS_getxattr); }));
  }
  held_->release(0);
  Ran asked = finish(asking);
  asking_ends.reaped();
  EXPECT_EQ(asked.out, "b'kept'\n") << asked.err;
  EXPECT_TRUE(marked_present("a.bin"));
}

// Over either cap nothing is kept: the reader waits for the flush.
TEST_F(FilterKept, AFetchOverTheCapsWaitsForTheFlush) {
  const struct {
    const char* name;
    std::uint64_t per_file;
    std::uint64_t total;
  } cases[] = {
      {"over the cap of one file", 1u << 20, 256u << 20},
      {"over the cap of all files", 64u << 20, 1u << 20},
  };
  FilterOptions o = held_options();
  unsigned n = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (connection_) connection_->disconnect();
    o.kept_per_file = c.per_file;
    o.kept_total = c.total;
    held_->hold();
    connect(o);
    const std::string bytes = pattern(2u << 20, ++n);
    const std::string path = placeholder("big" + std::to_string(n), bytes, n);
    Child cat = spawn({"cat", path});
    mounts::KillAtEnd cat_ends(cat.pid);
    ASSERT_TRUE(held_->began(static_cast<int>(n - 50)));
    EXPECT_TRUE(blocked_in_read(cat.pid));
    EXPECT_FALSE(said_something(cat));
    held_->release(0);
    Ran ran = finish(cat);
    cat_ends.reaped();
    EXPECT_TRUE(ran.out == bytes);
  }
}

// However the bytes are kept, none is read before the provider has sent the whole range: a
// provider sends the last piece only once it has checked them all.
TEST_F(FilterKept, NothingIsReadBeforeTheLastPieceArrives) {
  provider_.mode = FakeProvider::Mode::hold;
  connect();
  const std::string bytes = pattern((3u << 20) + 100, 44);
  const std::string path = placeholder("a.bin", bytes, 44);
  Child cat = spawn({"cat", path});
  mounts::KillAtEnd cat_ends(cat.pid);
  ASSERT_TRUE(eventually([&] { return provider_.fetch_count() == 1; }));
  auto [conn, info] = provider_.held_fetch(0);
  const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
  const std::uint64_t last = 3u << 20;
  for (std::uint64_t at = 0; at < last; at += 1u << 20) {
    ASSERT_TRUE(conn->transfer(info.keys, at, {data + at, 1u << 20}));
  }
  ASSERT_TRUE(eventually([&] { return blocked_in_read(cat.pid); }));
  EXPECT_FALSE(said_something(cat));
  ASSERT_TRUE(conn->transfer(info.keys, last, {data + last, bytes.size() - last}));
  Ran ran = finish(cat);
  cat_ends.reaped();
  EXPECT_TRUE(ran.out == bytes);
}

}  // namespace
}  // namespace tg::cloudfiles
