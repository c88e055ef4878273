// The filter on real mounts (the shared fixture and provider double: filter_mount.h).

#include "cloudfiles/filter.h"

#define FUSE_USE_VERSION 314
#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "children.h"
#include "cloudfiles/placeholder.h"
#include "cloudfiles/record.h"
#include "filter_mount.h"
#include "scratch.h"

namespace tg::cloudfiles {
namespace {

using namespace mount_test;

TEST_F(FilterMount, ProgramsReadExactBytesAndEachFileIsFetchedOnce) {
  connect();
  const std::string small = pattern(5000, 1);
  const std::string big = pattern(3 * (1 << 20) + 1, 2);
  const std::string a = placeholder("a.md", small, 1);
  const std::string b = placeholder("b.bin", big, 2);
  const std::string c = placeholder("c.md", pattern(70000, 3), 3);

  Ran cat = run({"cat", a});
  ASSERT_TRUE(cat.ok()) << cat.err;
  EXPECT_TRUE(cat.out == small);

  const std::string copy = scratch_.path("copy.bin");
  Ran cp = run({"cp", b, copy});
  ASSERT_TRUE(cp.ok()) << cp.err;
  std::ifstream copied(copy, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(copied), {}) == big);

  Ran py = run(python_read(c));
  ASSERT_TRUE(py.ok()) << py.out << py.err;
  EXPECT_TRUE(py.out == pattern(70000, 3));

  // Read again, by every program: the bytes are there now, and nothing is fetched again.
  EXPECT_TRUE(run({"cat", b}).out == big);
  EXPECT_TRUE(run(python_read(a)).out == small);
  EXPECT_EQ(provider_.fetch_count(), 3u);

  const auto fetches =
      provider_.locked<std::vector<CallbackInfo>>([&] { return provider_.fetches; });
  EXPECT_EQ(fetches[0].path, a);
  EXPECT_EQ(fetches[0].identity, identity_of(1));
  EXPECT_EQ(fetches[0].file_size, small.size());
  EXPECT_EQ(fetches[0].required_offset, 0u);
  EXPECT_EQ(fetches[0].required_length, small.size());
  struct stat st {};
  ASSERT_EQ(fstatat(connection_->root_fd(), "a.md", &st, 0), 0);
  EXPECT_EQ(fetches[0].file_id, st.st_ino);

  // Present, still in sync, its time as it was: the provider's mark stands.
  EXPECT_TRUE(marked_present("b.bin"));
  const Record after = record("b.bin");
  EXPECT_TRUE(after.in_sync.has_value());
}

TEST_F(FilterMount, TheFetchNamesTheReaderAndItsSession) {
  connect();
  const std::string a = placeholder("a.md", "hello", 1);
  Child child = spawn({"cat", a});
  const pid_t pid = child.pid;
  const pid_t session = getsid(pid);
  Ran cat = finish(child);
  ASSERT_TRUE(cat.ok()) << cat.err;
  ASSERT_EQ(provider_.fetch_count(), 1u);
  const CallbackInfo info = provider_.held_fetch(0).second;
  ASSERT_TRUE(info.process.has_value());
  EXPECT_EQ(info.process->pid, static_cast<std::uint32_t>(pid));
  // A process in session 0 (started by init without a session of its own, or whose session
  // leader lies outside this pid namespace) has no session to name: never "session 0".
  if (session > 0) {
    EXPECT_EQ(info.process->session, std::optional<std::uint32_t>(session));
  } else {
    EXPECT_EQ(info.process->session, std::nullopt);
  }
}

// An archiver reads a placeholder and compares its change time before and after: fetching the
// bytes is the layer's own work and changes nothing it can tell.
TEST_F(FilterMount, ReadingAPlaceholderLeavesItsChangeTimeAsItWas) {
  connect();
  const std::string bytes = pattern(200000, 31);
  const std::string note = placeholder("archived.md", bytes, 31);
  Ran times =
      run(python_do("  before = os.stat(p)\n"
                    "  with open(p, 'rb') as f:\n"
                    "    data = f.read()\n"
                    "    after = os.fstat(f.fileno())\n"
                    "  print(len(data), before.st_ctime_ns == after.st_ctime_ns,"
                    " before.st_mtime_ns == after.st_mtime_ns)",
                    note));
  ASSERT_TRUE(times.ok()) << times.out << times.err;
  EXPECT_EQ(times.out, std::to_string(bytes.size()) + " True True\n");
  // A real archiver over a folder of them agrees (it exits 1 for a file changed as it read).
  placeholder("second.md", pattern(3000, 32), 32);
  Ran tar =
      run({"tar", "-C", root_, "-cf", scratch_.path("notes.tar"), "archived.md", "second.md"});
  EXPECT_TRUE(tar.ok()) << tar.err;
  // Written to through the mount, it shows its real change time again.
  ASSERT_TRUE(run(python_do("  open(p, 'a').write('more')", note)).ok());
  struct stat backing {};
  ASSERT_EQ(fstatat(connection_->root_fd(), "archived.md", &backing, 0), 0);
  Ran after = run(python_do("  print(os.stat(p).st_ctime_ns)", note));
  EXPECT_EQ(after.out,
            std::to_string(backing.st_ctim.tv_sec * 1000000000LL + backing.st_ctim.tv_nsec) + "\n");
}

TEST_F(FilterMount, TwoReadersShareOneFetch) {
  provider_.mode = FakeProvider::Mode::hold;
  connect();
  const std::string bytes = pattern(200000, 4);
  const std::string a = placeholder("a.md", bytes, 4);
  Child first = spawn({"cat", a});
  ASSERT_TRUE(eventually([&] { return provider_.fetch_count() == 1; }));
  Child second = spawn(python_read(a));
  ASSERT_TRUE(
      eventually([&] { return blocked_in_read(first.pid) && blocked_in_read(second.pid); }));
  auto [conn, info] = provider_.held_fetch(0);
  provider_.serve(conn, info);
  Ran one = finish(first);
  Ran two = finish(second);
  EXPECT_TRUE(one.out == bytes);
  EXPECT_TRUE(two.out == bytes);
  EXPECT_EQ(provider_.fetch_count(), 1u);
}

// Half of many readers are killed while they wait. The filter holds only some readers' requests:
// the others wait in the kernel for pages one of those requests is filling, and ask again when
// it ends. So whether the fetch keeps a waiter depends on which readers are killed.
TEST_F(FilterMount, ManyReadersHalfKilledTheRestGetExactBytes) {
  const std::string bytes = pattern(700000, 8);
  connect();
  for (const bool kill_first : {false, true}) {
    SCOPED_TRACE(kill_first ? "the reader whose read started the fetch is killed"
                            : "the reader whose read started the fetch lives");
    provider_.mode = FakeProvider::Mode::hold;  // no reader is left from the case before
    const std::string name = kill_first ? "b.md" : "a.md";
    const std::string a = placeholder(name, bytes, kill_first ? 9 : 8);
    const std::size_t fetches_before = provider_.fetch_count();
    const std::size_t cancels_before = provider_.cancel_count();
    std::vector<Child> readers;
    for (int i = 0; i < 32; ++i)
      readers.push_back(spawn(i % 2 == 0 ? std::vector<std::string>{"cat", a} : python_read(a)));
    // Every reader waits inside its read before half of them are killed.
    ASSERT_TRUE(eventually([&] {
      return provider_.fetch_count() == fetches_before + 1 &&
             std::all_of(readers.begin(), readers.end(),
                         [](const Child& c) { return blocked_in_read(c.pid); });
    }));
    const CallbackInfo first = provider_.held_fetch(fetches_before).second;
    ASSERT_TRUE(first.process.has_value());
    std::vector<bool> killed(readers.size());
    for (std::size_t i = 0; i < readers.size(); ++i) killed[i] = i % 2 == 0;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      // The reader that started the fetch trades places with its neighbour where needed.
      if (readers[i].pid == static_cast<pid_t>(first.process->pid) && killed[i] != kill_first) {
        killed[i] = kill_first;
        killed[i ^ 1] = !kill_first;
      }
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (killed[i]) kill(readers[i].pid, SIGKILL);
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (!killed[i]) continue;
      Ran ran = finish(readers[i]);
      EXPECT_TRUE(ran.out.empty() || bytes.starts_with(ran.out)) << "reader " << i;
    }
    // Every fetch asked so far is answered now, and any later one at once.
    provider_.answer_all();
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (killed[i]) continue;
      Ran ran = finish(readers[i]);
      EXPECT_TRUE(ran.ok()) << "reader " << i << ": " << ran.out.substr(0, 40) << ran.err;
      EXPECT_TRUE(ran.out == bytes) << "reader " << i;
    }
    EXPECT_TRUE(marked_present(name));
    // Beside the fetch that was answered, at most one more: a read that found the bytes absent
    // just before they were marked present.
    if (!kill_first) {
      // The fetch kept a waiter throughout: it was never cancelled, and one answer served all.
      EXPECT_LE(provider_.fetch_count() - fetches_before, 2u);
      EXPECT_EQ(provider_.cancel_count(), cancels_before);
    } else {
      // Each fetch whose waiters were all killed is cancelled; a survivor then asks again.
      EXPECT_TRUE(eventually([&] {
        return provider_.fetch_count() - fetches_before <=
               provider_.cancel_count() - cancels_before + 2;
      }));
    }
  }
}

TEST_F(FilterMount, CtrlCOnAWaitingReaderCancelsTheFetch) {
  provider_.mode = FakeProvider::Mode::hold;
  connect();
  const std::string bytes = pattern(10000, 5);
  const std::string a = placeholder("a.md", bytes, 5);
  Child waiting = spawn({"cat", a});
  ASSERT_TRUE(eventually([&] { return provider_.fetch_count() == 1; }));
  kill(waiting.pid, SIGINT);
  Ran cat = finish(waiting);
  EXPECT_FALSE(cat.ok());
  EXPECT_TRUE(cat.out.empty()) << "no byte, and never zeros";
  ASSERT_TRUE(eventually([&] { return provider_.cancel_count() == 1; }));
  auto [conn, info] = provider_.held_fetch(0);
  EXPECT_EQ(provider_.cancels[0].keys, info.keys);
  // A late answer finds nothing to answer.
  const std::byte one[1] = {};
  auto late = conn->transfer(info.keys, 0, one);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().os_errno, ECANCELED);
  EXPECT_FALSE(record("a.md").all_present);

  // The next reader asks again and gets the bytes.
  provider_.mode = FakeProvider::Mode::serve;
  Child next = spawn({"cat", a});
  ASSERT_TRUE(eventually([&] { return provider_.fetch_count() == 2; }));
  auto [conn2, info2] = provider_.held_fetch(1);
  provider_.serve(conn2, info2);
  EXPECT_TRUE(finish(next).out == bytes);
}

TEST_F(FilterMount, AKilledReaderCancelsTheFetch) {
  // Killed outright, the reader may be waiting on the kernel's read-ahead, which sends no
  // interrupt: the filter notices that its thread is gone.
  provider_.mode = FakeProvider::Mode::hold;
  connect();
  const std::string a = placeholder("a.md", pattern(300000, 6), 6);
  Child waiting = spawn({"cat", a});
  ASSERT_TRUE(eventually([&] { return provider_.fetch_count() == 1; }));
  kill(waiting.pid, SIGKILL);
  Ran cat = finish(waiting);
  EXPECT_TRUE(WIFSIGNALED(cat.status));
  ASSERT_TRUE(eventually([&] { return provider_.cancel_count() == 1; }));
  EXPECT_FALSE(record("a.md").all_present);
}

// A change told while a reader waits on the file's fetch never waits for that fetch: the
// kernel holds the pages the reader asked for locked until it is answered, so dropping them from
// the caller's thread would wait as long as the fetch does (the provider unkillable meanwhile).
// Its attributes go at once, its pages once the fetch has ended.
TEST_F(FilterMount, AChangeToAFileWithAWaitingReaderReturnsAtOnce) {
  provider_.mode = FakeProvider::Mode::hold;
  connect();
  const std::string bytes = pattern(300000, 7);
  const std::string a = placeholder("a.md", bytes, 7);
  Child waiting = spawn({"cat", a});
  ASSERT_TRUE(eventually([&] { return provider_.fetch_count() == 1; }));
  for (const bool by_path : {true, false}) {
    auto told = std::async(std::launch::async, [&] {
      if (by_path) {
        connection_->changed_file("a.md");
      } else {
        connection_->changed_file_ino(record_ino("a.md"));
      }
    });
    const bool at_once = told.wait_for(1s) == std::future_status::ready;
    EXPECT_TRUE(at_once) << (by_path ? "by path" : "by inode") << ": the notice waited";
    if (!at_once) {
      provider_.answer_all();  // lets it go, so the test ends
      told.wait();
    }
  }
  provider_.answer_all();
  EXPECT_TRUE(finish(waiting).out == bytes);
  EXPECT_TRUE(run({"cat", a}).out == bytes);
}

// While nothing serves the root, the owner can still write a placeholder's backing file (it
// keeps its write bit): `>` and `>>` there are the person's words, never fetched over or hidden.
TEST_F(FilterMount, APlaceholderWrittenWhileNothingServedItKeepsThePersonsBytes) {
  const std::string cut_old = pattern(20000, 12);
  const std::string grown_old = pattern(30000, 13);
  provider_.contents[identity_of(12)] = cut_old;
  provider_.contents[identity_of(13)] = grown_old;
  {
    Fd root_fd(open(root_.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(create_placeholder(root_fd, "cut.md", identity_of(12), cut_old.size()));
    ASSERT_TRUE(create_placeholder(root_fd, "grown.md", identity_of(13), grown_old.size()));
    Fd cut(openat(root_fd, "cut.md", O_WRONLY | O_TRUNC));
    ASSERT_EQ(write(cut, "my new words\n", 13), 13);
    Fd grown(openat(root_fd, "grown.md", O_WRONLY | O_APPEND));
    ASSERT_EQ(write(grown, "one more line\n", 14), 14);
  }
  connect();
  const std::string cut = root_ + "/cut.md";
  const std::string grown = root_ + "/grown.md";
  EXPECT_EQ(run({"stat", "-c", "%s", cut}).out, "13\n");
  EXPECT_EQ(run({"stat", "-c", "%s", grown}).out, std::to_string(grown_old.size() + 14) + "\n");
  EXPECT_EQ(run({"cat", cut}).out, "my new words\n");
  EXPECT_EQ(provider_.fetch_count(), 0u) << "the cut file was fetched over";
  EXPECT_TRUE(run({"cat", grown}).out == grown_old + "one more line\n");
  EXPECT_EQ(provider_.fetch_count(), 1u);
  EXPECT_EQ(run({"cat", cut}).out, "my new words\n");
  for (const char* name : {"cut.md", "grown.md"}) {
    EXPECT_TRUE(marked_present(name)) << name;
    const Record r = record(name);
    EXPECT_FALSE(r.in_sync.has_value()) << name << ": an outside edit is never in sync";
  }
}

// A folder's first listing answers every entry's attributes with it (read by name, without
// opening the entries): they are what a look at each entry itself would say, placeholders with
// their recorded size and mode, and files written while nothing served them with the person's.
TEST_F(FilterMount, AListingAnswersWhatEachEntryIs) {
  const std::string grown_old = pattern(30000, 13);
  provider_.contents[identity_of(13)] = grown_old;
  {
    Fd root_fd(open(root_.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(mkdirat(root_fd, "d", 0755), 0);
    Fd d(openat(root_fd, "d", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(create_placeholder(d, "absent.md", identity_of(12), 5000, 0600));
    ASSERT_TRUE(create_placeholder(d, "grown.md", identity_of(13), grown_old.size()));
    Fd grown(openat(d, "grown.md", O_WRONLY | O_APPEND));
    ASSERT_EQ(write(grown, "one more line\n", 14), 14);
    Fd plain(openat(d, "plain.md", O_WRONLY | O_CREAT | O_EXCL, 0640));
    ASSERT_EQ(write(plain, "plain\n", 6), 6);
    ASSERT_EQ(symlinkat("plain.md", d, "link.md"), 0);
    ASSERT_EQ(mkdirat(d, "sub", 0700), 0);
  }
  connect();
  const Ran listed =
      run(python_do("  for e in sorted(os.scandir(p), key=lambda e: e.name):\n"
                    "    st = e.stat(follow_symlinks=False)\n"
                    "    print(e.name, oct(st.st_mode), st.st_size if not e.is_dir() else '-')",
                    root_ + "/d"));
  EXPECT_EQ(listed.out,
            "absent.md 0o100600 5000\n"
            "grown.md 0o100644 " +
                std::to_string(grown_old.size() + 14) +
                "\n"
                "link.md 0o120777 8\n"
                "plain.md 0o100640 6\n"
                "sub 0o40700 -\n")
      << listed.err;
  EXPECT_EQ(provider_.fetch_count(), 0u);
  EXPECT_FALSE(record("d/grown.md").in_sync.has_value()) << "an outside edit is never in sync";
}

// A fetch that fails half-way takes back what it wrote and puts the time back: the file holds no
// bytes it does not call present and is still the one marked in sync. One killed half-way (no
// chance to do so) is put right by the next good read; "free up space" works on it again.
TEST_F(FilterMount, AFailedFetchTakesBackItsBytesAndTheFileStaysInSync) {
  connect();
  const std::string bytes = pattern(300000, 14);
  const std::string a = placeholder("a.md", bytes, 14);
  const int root_fd = connection_->root_fd();
  struct stat before {};
  ASSERT_EQ(fstatat(root_fd, "a.md", &before, AT_SYMLINK_NOFOLLOW), 0);
  const auto in_sync = [&] {
    Fd fd(openat(root_fd, "a.md", O_PATH | O_NOFOLLOW));
    CfResult<Info> info = placeholder_info(fd);
    return info && info->in_sync;
  };

  provider_.mode = FakeProvider::Mode::hold;
  Child reader = spawn(python_read(a));
  ASSERT_TRUE(eventually([&] { return provider_.fetch_count() == 1; }));
  auto [conn, info] = provider_.held_fetch(0);
  const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
  ASSERT_TRUE(conn->transfer(info.keys, 0, {data, 131072}));
  conn->fail(info.keys, kStatusCloudFileUnsuccessful);
  Ran read = finish(reader);
  EXPECT_EQ(read.out, "errno " + std::to_string(EIO) + "\n");
  struct stat after {};
  ASSERT_EQ(fstatat(root_fd, "a.md", &after, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(after.st_blocks, before.st_blocks) << "the failed fetch's bytes stay allocated";
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(in_sync());

  {
    // As a fetch killed half-way leaves it: some bytes written, the time changed.
    Fd backing(openat(root_fd, "a.md", O_WRONLY));
    ASSERT_EQ(pwrite(backing, bytes.data(), 4096, 0), 4096);
  }
  EXPECT_FALSE(in_sync());
  provider_.mode = FakeProvider::Mode::serve;
  EXPECT_TRUE(run({"cat", a}).out == bytes);
  EXPECT_TRUE(marked_present("a.md"));
  EXPECT_TRUE(in_sync()) << "a good read leaves the file marked in sync";
}

// A disk that fills during a fetch reaches the reader as "No space left on device", and the
// bytes written so far are taken back.
TEST_F(FilterMount, AFullDiskReachesTheReaderAsNoSpace) {
  if (geteuid() != 0) GTEST_SKIP() << "a small disk of its own needs root";
  ASSERT_EQ(mount("tg-full", root_.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0)
      << strerror(errno);
  {
    Fd probe(open(root_.c_str(), O_RDONLY | O_DIRECTORY));
    if (!create_placeholder(probe, "probe", identity_of(1), 1)) {
      umount2(root_.c_str(), MNT_DETACH);
      GTEST_SKIP() << "this kernel's tmpfs keeps no user attributes";
    }
    ASSERT_EQ(unlinkat(probe, "probe", 0), 0);
  }
  connect();
  const std::string bytes = pattern(4 << 20, 15);
  const std::string a = placeholder("a.md", bytes, 15);
  Ran read = run(python_read(a));
  EXPECT_EQ(read.out, "errno " + std::to_string(ENOSPC) + "\n");
  struct stat st {};
  ASSERT_EQ(fstatat(connection_->root_fd(), "a.md", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(st.st_blocks, 0);
  EXPECT_FALSE(record("a.md").all_present);
  connection_->disconnect();
  connection_.reset();
  EXPECT_EQ(umount2(root_.c_str(), MNT_DETACH), 0);
}

// A desktop user's connect asks for no option the system does not allow it, so fusermount3 has
// nothing to complain about on the standard error at every start.
TEST_F(FilterMount, ConnectingWritesNothingToTheStandardError) {
  const std::string said = scratch_.path("stderr");
  {
    Fd captured(open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Fd saved(dup(2));
    ASSERT_EQ(dup2(captured, 2), 2);
    connect();
    dup2(saved, 2);
  }
  std::ifstream in(said);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, "");
}

TEST_F(FilterMount, APathThatNowNamesAnotherFileIsStaleNotItsBytes) {
  connect();
  {
    Fd old_file(openat(connection_->root_fd(), "a.md", O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_EQ(write(old_file, "old", 3), 3);
    Fd new_file(openat(connection_->root_fd(), "b.md", O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_EQ(write(new_file, "new!", 4), 4);
  }
  ASSERT_EQ(run({"ls", "-l", root_}).status, 0);  // the kernel knows a.md, none of its bytes
  // Replaced below the mount, and not announced yet: a reader gets an error, never the other
  // file's bytes under the old file's attributes.
  ASSERT_EQ(renameat(connection_->root_fd(), "b.md", connection_->root_fd(), "a.md"), 0);
  Ran stale = run(python_read(root_ + "/a.md"));
  EXPECT_EQ(stale.out, "errno " + std::to_string(ESTALE) + "\n");
  connection_->changed_entry("a.md");
  connection_->changed_entry("b.md");
  EXPECT_EQ(run({"cat", root_ + "/a.md"}).out, "new!");
}

TEST_F(FilterMount, FailuresReachProgramsAsErrno) {
  provider_.mode = FakeProvider::Mode::hold;
  FilterOptions o = options();
  o.request_timeout = 1500ms;
  connect(o);
  const struct {
    std::optional<std::uint32_t> status;  // absent: the provider stays silent
    int error;
  } cases[] = {
      {kStatusCloudFileUnsuccessful, EIO},
      {kStatusCloudFileNetworkUnavailable, ENETUNREACH},
      {kStatusCloudFileAccessDenied, EACCES},
      {kStatusAccessDenied, EACCES},
      {std::nullopt, ETIMEDOUT},
  };
  unsigned n = 10;
  for (const auto& c : cases) {
    const std::string name = "f" + std::to_string(n) + ".md";
    const std::string path = placeholder(name, pattern(3000, n), n);
    ++n;
    const std::size_t before = provider_.fetch_count();
    Child reader = spawn(python_read(path));
    ASSERT_TRUE(eventually([&] { return provider_.fetch_count() == before + 1; }));
    auto [conn, info] = provider_.held_fetch(before);
    if (c.status) conn->fail(info.keys, *c.status);
    Ran ran = finish(reader);
    EXPECT_EQ(ran.out, "errno " + std::to_string(c.error) + "\n") << name;
    EXPECT_FALSE(record(name).all_present);
  }
  // Only the silent one became a cancel.
  EXPECT_EQ(provider_.cancel_count(), 1u);
}

TEST_F(FilterMount, DeletesAndRenamesAskFirstAndReportWhenDone) {
  connect();
  for (const char* dir : {"keep", "s"}) ASSERT_EQ(mkdirat(connection_->root_fd(), dir, 0755), 0);
  placeholder("keep/a.md", "a", 1);
  placeholder("s/b.md", "b", 2);
  placeholder("s/c.md", "c", 3);
  connection_->changed_entry("keep");
  connection_->changed_entry("s");

  Ran rm = run({"rm", "-f", root_ + "/keep/a.md"});
  EXPECT_FALSE(rm.ok());
  EXPECT_NE(rm.err.find("Permission denied"), std::string::npos) << rm.err;
  EXPECT_EQ(faccessat(connection_->root_fd(), "keep/a.md", F_OK, AT_SYMLINK_NOFOLLOW), 0);

  Ran mv = run({"mv", root_ + "/s/b.md", root_ + "/keep/b.md"});
  EXPECT_FALSE(mv.ok());
  EXPECT_NE(mv.err.find("Permission denied"), std::string::npos) << mv.err;
  EXPECT_EQ(faccessat(connection_->root_fd(), "s/b.md", F_OK, AT_SYMLINK_NOFOLLOW), 0);

  ASSERT_TRUE(run({"mv", root_ + "/s/b.md", root_ + "/s/d.md"}).ok());
  ASSERT_TRUE(run({"rm", root_ + "/s/c.md"}).ok());
  EXPECT_EQ(faccessat(connection_->root_fd(), "s/d.md", F_OK, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_NE(faccessat(connection_->root_fd(), "s/c.md", F_OK, AT_SYMLINK_NOFOLLOW), 0);
  // The moved placeholder is the same file, still a placeholder, and reads its bytes.
  EXPECT_EQ(run({"cat", root_ + "/s/d.md"}).out, "b");

  EXPECT_EQ(provider_.await_completions(2), 2u);
  provider_.locked<int>([&] {
    EXPECT_EQ(provider_.deletes.size(), 2u);
    EXPECT_EQ(provider_.renames.size(), 2u);
    EXPECT_EQ(provider_.renames.back().path, root_ + "/s/b.md");
    EXPECT_EQ(provider_.renames.back().target_path, root_ + "/s/d.md");
    EXPECT_EQ(provider_.renames.back().identity, identity_of(2));
    // Only the two that happened complete.
    EXPECT_EQ(provider_.completions.size(), 2u);
    return 0;
  });
}

// A rename onto an existing entry deletes that entry: it is asked about as a delete first, so a
// move may not replace what a delete could not take away.
TEST_F(FilterMount, ARenameOntoAnEntryAsksToDeleteItFirst) {
  provider_.undeletable = "/held";
  connect();
  const int root_fd = connection_->root_fd();
  const auto make = [&](const char* name, const std::string& bytes) {
    Fd fd(openat(root_fd, name, O_WRONLY | O_CREAT | O_EXCL, 0444));
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  const auto contents = [&](const char* name) {
    Fd fd(openat(root_fd, name, O_RDONLY));
    std::string out(64, '\0');
    const ssize_t n = fd < 0 ? -1 : read(fd, out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  };
  make("held.md", "protected");
  make("y.md", "y");
  make("old.md", "old");
  make("z.md", "z");

  Ran refused = run({"mv", "-f", root_ + "/y.md", root_ + "/held.md"});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(contents("held.md"), "protected");
  EXPECT_EQ(contents("y.md"), "y");

  Ran allowed = run({"mv", "-f", root_ + "/z.md", root_ + "/old.md"});
  EXPECT_TRUE(allowed.ok()) << allowed.err;
  EXPECT_EQ(contents("old.md"), "z");
  const auto asked = provider_.locked<std::vector<std::string>>([&] {
    std::vector<std::string> paths;
    for (const CallbackInfo& info : provider_.deletes) paths.push_back(info.path);
    return paths;
  });
  EXPECT_EQ(asked, (std::vector<std::string>{root_ + "/held.md", root_ + "/old.md"}));
  EXPECT_EQ(provider_.await_completions(2), 2u);
  const auto completed = provider_.locked<std::vector<std::string>>([&] {
    std::vector<std::string> paths;
    for (const CallbackInfo& info : provider_.completions) paths.push_back(info.path);
    return paths;
  });
  EXPECT_EQ(completed, (std::vector<std::string>{root_ + "/z.md", root_ + "/old.md"}));
}

TEST_F(FilterMount, ADeleteNobodyAnswersFailsAndLeavesTheFile) {
  provider_.silent_on_deletes = true;
  FilterOptions o = options();
  o.ack_timeout = 1500ms;
  connect(o);
  const std::string a = placeholder("a.md", "a", 1);
  Ran rm = run(python_do("  os.unlink(p)", a));
  EXPECT_EQ(rm.out, "errno " + std::to_string(ETIMEDOUT) + "\n");
  EXPECT_EQ(faccessat(connection_->root_fd(), "a.md", F_OK, AT_SYMLINK_NOFOLLOW), 0);
  // A late answer finds nothing to allow.
  const CallbackInfo asked =
      provider_.locked<CallbackInfo>([&] { return provider_.deletes.at(0); });
  connection_->ack_delete(asked.keys, kStatusSuccess);
  EXPECT_EQ(faccessat(connection_->root_fd(), "a.md", F_OK, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(provider_.locked<bool>([&] { return provider_.completions.empty(); }));
}

TEST_F(FilterMount, LinksTruncationAndWritesKeepTheRecordTrue) {
  connect();
  const std::string a = placeholder("a.md", pattern(9000, 1), 1);
  const std::string b = placeholder("b.md", pattern(9000, 2), 2);
  const std::string c = placeholder("c.md", pattern(9000, 3), 3);

  // A placeholder has one name.
  Ran ln = run({"ln", a, root_ + "/a2.md"});
  EXPECT_FALSE(ln.ok());
  EXPECT_NE(ln.err.find("not permitted"), std::string::npos) << ln.err;

  // Cut to nothing: no fetch, and the file is whole (empty) and no longer in sync.
  Ran cut = run(python_do("  open(p, 'w').close()", b));
  ASSERT_TRUE(cut.ok()) << cut.out << cut.err;
  EXPECT_EQ(provider_.fetch_count(), 0u);
  Record cut_record = record("b.md");
  EXPECT_TRUE(wholly_present(cut_record));
  EXPECT_EQ(cut_record.size, 0u);
  EXPECT_FALSE(cut_record.in_sync.has_value());
  EXPECT_EQ(run({"cat", b}).out, "");

  // An append needs the bytes first, and then the file is no longer in sync.
  Ran append = run(python_do("  open(p, 'ab').write(b'tail')", c));
  ASSERT_TRUE(append.ok()) << append.out << append.err;
  EXPECT_EQ(provider_.fetch_count(), 1u);
  EXPECT_TRUE(run({"cat", c}).out == pattern(9000, 3) + "tail");
  Record appended = record("c.md");
  EXPECT_EQ(appended.size, 9004u);
  EXPECT_FALSE(appended.in_sync.has_value());
}

TEST_F(FilterMount, ModesAreShownAndEnforcedAndTheLayersAttributesHidden) {
  connect();
  const std::string secret = placeholder("secret.md", "s", 1, 0600);
  const std::string open_file = placeholder("open.md", "o", 2, 0644);

  // Shown: the recorded mode, though the backing file denies reading until its bytes come.
  Ran modes =
      run(python_do("  print(oct(os.stat(p).st_mode & 0o777), oct(os.stat(os.path.dirname(p) + "
                    "'/open.md').st_mode & 0o777))",
                    secret));
  EXPECT_EQ(modes.out, "0o600 0o644\n") << modes.err;
  if (access("/usr/bin/setpriv", X_OK) == 0 && geteuid() == 0) {
    Ran denied =
        run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cat", secret});
    EXPECT_FALSE(denied.ok());
    EXPECT_NE(denied.err.find("Permission denied"), std::string::npos) << denied.err;
  }

  Ran listed = run(python_do(
      "  print(sorted(os.listxattr(p)), os.getxattr(p, 'user.tesselgrove.pin'))", open_file));
  EXPECT_EQ(listed.out, "[] b'unspecified'\n") << listed.err;
  // One of the layer's own attributes, as the backing file holds it, is not read through.
  std::string layer_name;
  {
    char names[4096];
    const ssize_t n =
        listxattr(("/proc/self/fd/" + std::to_string(connection_->root_fd()) + "/open.md").c_str(),
                  names, sizeof names);
    ASSERT_GT(n, 0);
    layer_name = names;
    ASSERT_TRUE(layer_name.starts_with("user.tg.")) << layer_name;
  }
  Ran hidden = run(python_do("  os.getxattr(p, '" + layer_name + "')", open_file));
  EXPECT_EQ(hidden.out, "errno " + std::to_string(ENODATA) + "\n");
  Ran refused = run(python_do("  os.setxattr(p, 'user.tg.i0.abc', b'')", root_ + "/open.md"));
  EXPECT_EQ(refused.out, "errno " + std::to_string(EPERM) + "\n");

  // A copy made with every attribute is a plain file.
  ASSERT_TRUE(run({"cp", "-a", open_file, root_ + "/copy.md"}).ok());
  Fd copy(openat(connection_->root_fd(), "copy.md", O_PATH | O_NOFOLLOW));
  EXPECT_FALSE(read_record(copy));

  // Pinning is recorded.
  ASSERT_TRUE(
      run(python_do("  os.setxattr(p, 'user.tesselgrove.pin', b'pinned')", open_file)).ok());
  EXPECT_EQ(record("open.md").pin, Pin::pinned);
}

// A file's own attributes read through answer as the backing file's calls do: a size question
// the length, a short buffer ERANGE, a missing name ENODATA, a long value whole.
TEST_F(FilterMount, TheFilesOwnAttributesReadThroughAsTheBackingFilesDo) {
  connect();
  const std::string path = placeholder("a.md", "words", 1);
  const std::string note(200, 'n');
  const std::string longer(3000, 'l');  // ext4 keeps a value within one block
  // Read once, so the backing file is readable for a desktop user too.
  ASSERT_EQ(run({"cat", path}).out, "words");
  ASSERT_EQ(setxattr(path.c_str(), "user.note", note.data(), note.size(), 0), 0);
  ASSERT_EQ(setxattr(path.c_str(), "user.long", longer.data(), longer.size(), 0), 0);
  EXPECT_EQ(getxattr(path.c_str(), "user.note", nullptr, 0), 200);
  char small[16];
  errno = 0;
  EXPECT_EQ(getxattr(path.c_str(), "user.note", small, sizeof small), -1);
  EXPECT_EQ(errno, ERANGE);
  std::string got(256, '\0');
  ASSERT_EQ(getxattr(path.c_str(), "user.note", got.data(), got.size()), 200);
  EXPECT_EQ(got.substr(0, 200), note);
  got.assign(longer.size(), '\0');
  ASSERT_EQ(getxattr(path.c_str(), "user.long", got.data(), got.size()),
            static_cast<ssize_t>(longer.size()));
  EXPECT_TRUE(got == longer);
  for (const char* absent : {"user.absent", "system.posix_acl_access", "security.selinux"}) {
    errno = 0;
    EXPECT_EQ(getxattr(path.c_str(), absent, got.data(), got.size()), -1) << absent;
    EXPECT_EQ(errno, ENODATA) << absent;
  }
}

// An access list set through the mount is kept by the backing file, read back, and enforced:
// the kernel holds it beside the mode, so the user it names may read a file its mode denies others.
TEST_F(FilterMount, AnAccessListIsKeptReadBackAndEnforced) {
  connect();
  const std::string path = placeholder("shared.md", "shared words", 1, 0640);
  ASSERT_EQ(run({"cat", path}).out, "shared words");
  // The attribute's own form: a version, then (tag, permissions, id) entries in tag order.
  const auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &tag, 2);
    std::memcpy(bytes.data() + 2, &perm, 2);
    std::memcpy(bytes.data() + 4, &id, 4);
    return bytes;
  };
  const std::uint32_t version = 2;
  std::string acl(reinterpret_cast<const char*>(&version), 4);
  acl += entry(0x01, 6, ~0u) + entry(0x02, 4, 65534) + entry(0x04, 4, ~0u) + entry(0x10, 4, ~0u) +
         entry(0x20, 0, ~0u);
  ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
      << std::strerror(errno);
  std::string back(256, '\0');
  const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", back.data(), back.size());
  ASSERT_EQ(n, static_cast<ssize_t>(acl.size())) << std::strerror(errno);
  EXPECT_TRUE(back.substr(0, acl.size()) == acl);
  if (access("/usr/bin/setpriv", X_OK) == 0 && geteuid() == 0) {
    Ran named = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cat", path});
    EXPECT_EQ(named.out, "shared words") << named.err;
    Ran other = run({"setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "cat", path});
    EXPECT_FALSE(other.ok());
  }
}

TEST_F(FilterMount, CopiesWithTheirAttributesAreAskedForArePlainFiles) {
  connect();
  ASSERT_EQ(mkdirat(connection_->root_fd(), "from", 0755), 0);
  const std::string bytes = pattern(9000, 5);
  placeholder("from/a.md", bytes, 5);
  placeholder("from/b.md", "bee", 6);
  ASSERT_TRUE(
      run(python_do("  os.setxattr(p, 'user.tesselgrove.pin', b'pinned')", root_ + "/from/b.md"))
          .ok());
  ASSERT_TRUE(run(python_do("  os.setxattr(p, 'user.note', b'kept')", root_ + "/from/a.md")).ok());

  // The pin is the placeholder's state, read and set by its name, never listed: a copy that
  // carries every listed attribute must neither fail on it nor become a placeholder.
  Ran listed =
      run(python_do("  print(sorted(os.listxattr(p)), os.getxattr(p, 'user.tesselgrove.pin'))",
                    root_ + "/from/a.md"));
  EXPECT_EQ(listed.out, "['user.note'] b'unspecified'\n") << listed.err;

  const std::vector<std::vector<std::string>> copies = {
      {"cp", "-r", "--preserve=xattr"}, {"cp", "-a"}, {"cp", "-r", "--preserve=all"}};
  for (std::size_t i = 0; i < copies.size(); ++i) {
    for (const bool inside : {true, false}) {
      SCOPED_TRACE(copies[i][copies[i].size() - 1] + (inside ? " inside" : " outside"));
      const std::string name = "to" + std::to_string(i);
      const std::string target = inside ? root_ + "/" + name : scratch_.path(name);
      std::vector<std::string> argv = copies[i];
      argv.push_back(root_ + "/from");
      argv.push_back(target);
      Ran cp = run(argv);
      ASSERT_TRUE(cp.ok()) << cp.err;
      EXPECT_EQ(cp.err, "");
      // Read back below the mount (inside) or directly (outside): plain files with the bytes and
      // the person's own attribute, and no pin.
      Fd dir(inside ? openat(connection_->root_fd(), name.c_str(), O_RDONLY | O_DIRECTORY)
                    : open(target.c_str(), O_RDONLY | O_DIRECTORY));
      ASSERT_GE(dir, 0);
      for (const char* file : {"a.md", "b.md"}) {
        Fd fd(openat(dir, file, O_RDONLY));
        ASSERT_GE(fd, 0) << file;
        EXPECT_FALSE(read_record(fd)) << file;
        char value[64];
        EXPECT_LT(fgetxattr(fd, "user.tesselgrove.pin", value, sizeof value), 0) << file;
      }
      Fd a(openat(dir, "a.md", O_RDONLY));
      std::string got(bytes.size() + 1, '\0');
      EXPECT_EQ(pread(a, got.data(), got.size(), 0), static_cast<ssize_t>(bytes.size()));
      got.resize(bytes.size());
      EXPECT_TRUE(got == bytes);
      char note[16] = {};
      EXPECT_EQ(fgetxattr(a, "user.note", note, sizeof note), 4);
      EXPECT_STREQ(note, "kept");
    }
  }
  // The source keeps its pin.
  EXPECT_EQ(record("from/b.md").pin, Pin::pinned);
}

TEST_F(FilterMount, FreeingSpaceAsksTheProviderAndTheNextReadFetchesAgain) {
  connect();
  const std::string bytes = pattern(50000, 7);
  const std::string a = placeholder("a.md", bytes, 7);
  EXPECT_TRUE(run({"cat", a}).out == bytes);
  ASSERT_TRUE(marked_present("a.md"));

  // Refused: the bytes stay.
  provider_.dehydrate_status = kStatusCloudFileAccessDenied;
  Ran refused = run(python_do("  os.setxattr(p, 'user.tesselgrove.pin', b'unpinned')", a));
  EXPECT_EQ(refused.out, "errno " + std::to_string(EACCES) + "\n");
  EXPECT_TRUE(wholly_present(record("a.md")));

  // Agreed: the bytes go, and the next reader fetches them again. The kernel may still hold
  // the reader's file a moment after it ended (busy): ask again, as a person would.
  provider_.dehydrate_status = kStatusSuccess;
  ASSERT_TRUE(eventually([&] {
    return run(python_do("  os.setxattr(p, 'user.tesselgrove.pin', b'unpinned')", a)).ok();
  }));
  EXPECT_FALSE(record("a.md").all_present);
  EXPECT_EQ(record("a.md").pin, Pin::unpinned);
  const std::size_t before = provider_.fetch_count();
  EXPECT_TRUE(run({"cat", a}).out == bytes);
  EXPECT_EQ(provider_.fetch_count(), before + 1);
  // "Always keep" brings the bytes back before it answers.
  ASSERT_TRUE(marked_present("a.md"));
  ASSERT_TRUE(eventually([&] {
    return run(python_do("  os.setxattr(p, 'user.tesselgrove.pin', b'unpinned')", a)).ok();
  }));
  ASSERT_FALSE(record("a.md").all_present);
  Ran pinned = run(python_do("  os.setxattr(p, 'user.tesselgrove.pin', b'pinned')", a));
  EXPECT_TRUE(pinned.ok()) << pinned.out << pinned.err;
  EXPECT_TRUE(wholly_present(record("a.md")));
  EXPECT_EQ(record("a.md").pin, Pin::pinned);
  EXPECT_EQ(provider_.fetch_count(), before + 2);
  const auto asked =
      provider_.locked<std::vector<CallbackInfo>>([&] { return provider_.dehydrations; });
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().identity, identity_of(7));
  EXPECT_EQ(asked.back().path, a);
}

// The kernel sets the mount's read-ahead window from the answer to its first request; the
// filter widens it after that, so sequential reads arrive in 1 MiB requests.
TEST_F(FilterMount, TheReadAheadWindowIsWideOnceTheMountIsInUse) {
  connect();
  ASSERT_TRUE(run({"ls", root_}).ok());
  const std::string device = mount_device(root_);
  ASSERT_FALSE(device.empty());
  std::ifstream knob("/sys/class/bdi/" + device + "/read_ahead_kb");
  if (geteuid() != 0 || !knob) GTEST_SKIP() << "only root may set the read-ahead window";
  int kb = 0;
  knob >> kb;
  EXPECT_EQ(kb, 1024);
}

TEST_F(FilterMount, ProviderChangesReachTheKernelsCaches) {
  connect();
  ASSERT_TRUE(run({"ls", root_}).ok());  // the listing is now cached
  placeholder("new.md", "fresh", 1);     // made below the mount, then announced
  Ran ls = run({"ls", root_});
  EXPECT_EQ(ls.out, "new.md\n");
  EXPECT_EQ(run({"cat", root_ + "/new.md"}).out, "fresh");
  ASSERT_TRUE(marked_present("new.md"));  // the provider changes it once its fetch is done
  // Bytes changed below the mount reach the next reader.
  {
    Fd fd(openat(connection_->root_fd(), "new.md", O_WRONLY));
    ASSERT_EQ(pwrite(fd, "FR", 2, 0), 2);
  }
  connection_->changed_file("new.md");
  EXPECT_EQ(run({"cat", root_ + "/new.md"}).out, "FResh");
  // A plain file read through the mount, then rewritten below it with another length: the next
  // listing (fetched again after reads) and the next reader see the new size and bytes.
  {
    Fd fd(openat(connection_->root_fd(), "plain.txt", O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_EQ(write(fd, "one", 3), 3);
  }
  connection_->changed_entry("plain.txt");
  EXPECT_EQ(run({"cat", root_ + "/plain.txt"}).out, "one");
  EXPECT_EQ(run({"find", root_, "-name", "plain.txt", "-printf", "%s\n"}).out, "3\n");
  {
    Fd fd(openat(connection_->root_fd(), "plain.txt", O_WRONLY | O_TRUNC));
    ASSERT_EQ(write(fd, "three!", 6), 6);
  }
  connection_->changed_file("plain.txt");
  EXPECT_EQ(run({"find", root_, "-name", "plain.txt", "-printf", "%s\n"}).out, "6\n");
  EXPECT_EQ(run({"cat", root_ + "/plain.txt"}).out, "three!");
}

// A walk reads every note of a folder: the first read hands the kernel the bytes of the
// folder's other small present files, so the rest are answered from its page cache. What it was
// handed is exactly the backing bytes; a file whose bytes are absent is fetched as ever, a file
// written through the mount or changed by the provider afterwards reads its new bytes.
TEST_F(FilterMount, AFirstReadInAFolderHandsTheKernelItsOtherNotes) {
  connect();
  ASSERT_EQ(mkdirat(connection_->root_fd(), "d", 0755), 0);
  constexpr int kNotes = 12;
  std::vector<std::string> bytes;
  for (int i = 0; i < kNotes; ++i) {
    bytes.push_back(pattern(100 + 997 * i, static_cast<unsigned>(i)));
    Fd fd(openat(connection_->root_fd(), ("d/n" + std::to_string(i)).c_str(),
                 O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_EQ(write(fd, bytes.back().data(), bytes.back().size()),
              static_cast<ssize_t>(bytes.back().size()));
  }
  const std::string absent = pattern(3000, 99);
  placeholder("d/absent.md", absent, 1);
  connection_->changed_entry("d");
  const std::string d = root_ + "/d/";
  ASSERT_TRUE(run({"ls", "-l", d}).ok());  // listed with attributes, nothing read
  const auto resident = [&](const std::string& name) {
    const Ran ran = run({"fincore", "--bytes", "--noheadings", "--output", "RES", d + name});
    return ran.ok() ? std::strtoull(ran.out.c_str(), nullptr, 10) : ~0ull;
  };
  EXPECT_EQ(resident("n5"), 0u);
  EXPECT_TRUE(run({"cat", d + "n0"}).out == bytes[0]);
  EXPECT_GT(resident("n5"), 0u);         // handed over by the first read
  EXPECT_EQ(resident("absent.md"), 0u);  // never zeros for absent bytes
  EXPECT_EQ(provider_.fetch_count(), 0u);

  // Written through the mount, and changed below it by the provider: the new bytes.
  Ran echo = run({"sh", "-c", "printf changed > \"$0\"", d + "n1"});
  ASSERT_TRUE(echo.ok()) << echo.err;
  bytes[1] = "changed";
  {
    Fd fd(openat(connection_->root_fd(), "d/n2", O_WRONLY | O_TRUNC));
    ASSERT_EQ(write(fd, "provider", 8), 8);
  }
  connection_->changed_file("d/n2");
  bytes[2] = "provider";

  for (int i = 0; i < kNotes; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(run({"cat", d + "n" + std::to_string(i)}).out == bytes[i]);
  }
  EXPECT_TRUE(run({"cat", d + "absent.md"}).out == absent);
  EXPECT_EQ(provider_.fetch_count(), 1u);
}

// A chain of folders below a folder held open, each named `name`: made with one descriptor at a
// time, and taken away again the same way from the bottom up, since no single path reaches it.
class FolderChain {
 public:
  FolderChain(int top, std::string name, int depth) : top_(top), name_(std::move(name)) {
    int at = dup(top);
    for (int i = 0; i < depth && at >= 0; ++i) {
      if (mkdirat(at, name_.c_str(), 0755) != 0) break;
      const int next = openat(at, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      close(at);
      at = next;
      ++made_;
    }
    bottom_ = at;
  }
  ~FolderChain() {
    int at = bottom_;
    if (at < 0) return;
    if (DIR* d = fdopendir(dup(at))) {
      while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") unlinkat(dirfd(d), n.c_str(), 0);
      }
      closedir(d);
    }
    // Up by "..", but never into the top: a mount over it would be entered on the way.
    for (; made_ > 1 && at >= 0; --made_) {
      const int up = openat(at, "..", O_RDONLY | O_DIRECTORY);
      close(at);
      at = up;
      if (at >= 0) unlinkat(at, name_.c_str(), AT_REMOVEDIR);
    }
    if (at >= 0) close(at);
    if (made_ == 1) unlinkat(top_, name_.c_str(), AT_REMOVEDIR);
  }
  FolderChain(const FolderChain&) = delete;
  FolderChain& operator=(const FolderChain&) = delete;
  [[nodiscard]] int bottom() const { return bottom_; }

 private:
  int top_;
  std::string name_;
  int made_ = 0;
  int bottom_ = -1;
};

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST_F(FilterMount, NodesDeeperThanAPathCanNameWorkLikeAnyOther) {
  connect();
  struct Case {
    std::string level;
    int depth;
  };
  // Both lie beyond what one path may name: 24 folders of 200 bytes (not UTF-8), about 4,800
  // bytes below the root, and 50 of the longest names a folder may have, over 12,000 bytes.
  const std::vector<Case> cases = {{"\xff" + std::string(199, 'd'), 24},
                                   {std::string(NAME_MAX, 'e'), 50}};
  // Every chain stays until the end: one taken away below the mount, unannounced, would free
  // inode numbers the kernel still knows for the next chain's files.
  std::vector<std::unique_ptr<FolderChain>> chains;
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE("depth " + std::to_string(c.depth));
    const FolderChain& chain = *chains.emplace_back(
        std::make_unique<FolderChain>(connection_->root_fd(), c.level, c.depth));
    ASSERT_GE(chain.bottom(), 0);
    const std::string bytes = pattern(5000, 9 + n);
    provider_.contents[identity_of(9 + n)] = bytes;
    ASSERT_TRUE(create_placeholder(chain.bottom(), "deep.md", identity_of(9 + n), bytes.size()));

    // A program walks down one folder at a time, as a shell's `cd` does, and works there.
    std::vector<std::string> argv = python_do(
        "  os.chdir(p)\n"
        "  for i in range(int(sys.argv[3])): os.chdir(bytes.fromhex(sys.argv[2]))\n"
        "  print(sorted(os.listdir(b'.')))\n"
        "  data = open(b'deep.md', 'rb').read()\n"
        "  print(len(data), data == bytes.fromhex(sys.argv[4]), os.stat(b'deep.md').st_size)\n"
        "  open(b'new.md', 'wb').write(b'new')\n"
        "  os.mkdir(b'sub')\n"
        "  os.rename(b'new.md', b'sub/moved.md')\n"
        "  print(open(b'sub/moved.md', 'rb').read(), os.listdir(b'sub'))\n"
        "  os.unlink(b'sub/moved.md')\n"
        "  os.rmdir(b'sub')\n"
        "  print(sorted(os.listdir(b'.')))",
        root_);
    argv.push_back(hex(c.level));
    argv.push_back(std::to_string(c.depth));
    argv.push_back(hex(bytes));
    Ran deep = run(argv);
    EXPECT_EQ(deep.out, "[b'deep.md']\n5000 True 5000\nb'new' [b'moved.md']\n[b'deep.md']\n")
        << deep.err;

    // The provider was told the whole path, its bytes as they are on disk.
    std::string below;
    for (int i = 0; i < c.depth; ++i) below += c.level + "/";
    ASSERT_EQ(provider_.fetch_count(), n + 1);
    EXPECT_TRUE(provider_.held_fetch(n).second.path == root_ + "/" + below + "deep.md");
    const auto deletes =
        provider_.locked<std::vector<CallbackInfo>>([&] { return provider_.deletes; });
    ASSERT_EQ(deletes.size(), 2 * (n + 1));
    EXPECT_TRUE(deletes[2 * n].path == root_ + "/" + below + "sub/moved.md");
    const auto renames =
        provider_.locked<std::vector<CallbackInfo>>([&] { return provider_.renames; });
    ASSERT_EQ(renames.size(), n + 1);
    EXPECT_TRUE(renames[n].target_path == root_ + "/" + below + "sub/moved.md");
  }
}

TEST_F(FilterMount, DisconnectingFailsWaitersAndLeavesNoMount) {
  provider_.mode = FakeProvider::Mode::hold;
  connect();
  const std::string a = placeholder("a.md", pattern(4000, 9), 9);
  Child reader = spawn(python_read(a));
  ASSERT_TRUE(eventually([&] { return provider_.fetch_count() == 1; }));
  connection_->disconnect();
  Ran ran = finish(reader);
  EXPECT_EQ(ran.out, "errno " + std::to_string(EIO) + "\n");
  EXPECT_FALSE(connection_->mounted());
  EXPECT_FALSE(mounted_at(root_));
  // The lock went with it.
  auto again = connect_filter(root_, {}, [&] {
    FilterOptions o = options();
    o.mount = false;
    return o;
  }());
  EXPECT_TRUE(again);
}

TEST_F(FilterMount, OurOwnProcessNeverFetches) {
  // A provider process reads its own mount from one of its threads: the read fails at once and
  // no fetch is asked. It runs in a child, so that this test process never looks through a mount.
  Fd root_fd(open(root_.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(create_placeholder(root_fd, "a.md", identity_of(1), 4));
  const std::string path = root_ + "/a.md";
  const FilterOptions o = options();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int> fetches{0};
    FilterCallbacks callbacks;
    callbacks.fetch_data = [&fetches](const std::shared_ptr<FilterConnection>& conn,
                                      const CallbackInfo& info) {
      ++fetches;
      conn->fail(info.keys, kStatusCloudFileUnsuccessful);  // never leave ourselves waiting
    };
    auto connected = connect_filter(path.substr(0, path.size() - 5), std::move(callbacks), o);
    if (!connected || !(*connected)->mounted()) _exit(2);
    int error = 0;
    std::thread reader([&] {
      const int fd = open(path.c_str(), O_RDONLY);
      char c;
      error = fd < 0 ? 100 : read(fd, &c, 1) >= 0 ? 101 : errno;
      if (fd >= 0) close(fd);
    });
    reader.join();
    (*connected)->disconnect();
    _exit(fetches.load() == 0 ? error : 102);
  }
  int status = 0;
  if (!eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 60s)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the provider child read its own mount and did not come back";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), EIO);
}

// kill -9 of the provider while a fetch waits: the reader gets an error, never zeros; the
// record still says absent; the next connection detaches the dead mount.
TEST_F(FilterMount, AProviderKilledMidFetchLeavesAnErrorAndADetachableMount) {
  const std::string bytes = pattern(30000, 11);
  const std::string identity = identity_of(11);
  // Made before any mount, through a descriptor this test keeps.
  Fd root_fd(open(root_.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(create_placeholder(root_fd, "a.md", identity, bytes.size()));

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t provider = fork();
  ASSERT_GE(provider, 0);
  if (provider == 0) {
    close(ready[0]);
    FilterCallbacks callbacks;
    int signal_fd = ready[1];
    callbacks.fetch_data = [signal_fd](const std::shared_ptr<FilterConnection>&,
                                       const CallbackInfo&) {
      (void)!write(signal_fd, "f", 1);  // and never answer
    };
    auto connected = connect_filter(root_, std::move(callbacks), options());
    if (!connected || !(*connected)->mounted()) _exit(2);
    (void)!write(ready[1], "m", 1);
    for (;;) pause();
  }
  mounts::KillAtEnd provider_ends(provider);
  close(ready[1]);
  // The provider tells when it is mounted, then when the fetch arrives; a provider that says
  // nothing within the cap is killed all the same.
  const auto next = [&]() -> char {
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 60'000) != 1 || read(ready[0], &c, 1) != 1) return 0;
    return c;
  };
  const char mounted = next();
  std::optional<Child> reader;
  char fetched = 0;
  if (mounted == 'm') {
    reader = spawn(python_read(root_ + "/a.md"));
    fetched = next();
  }
  kill(provider, SIGKILL);
  waitpid(provider, nullptr, 0);
  provider_ends.reaped();
  close(ready[0]);
  ASSERT_EQ(mounted, 'm');
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(fetched, 'f');
  Ran ran = finish(*reader);
  EXPECT_FALSE(ran.ok());
  EXPECT_EQ(ran.out.find(std::string(16, '\0')), std::string::npos) << "zeros were read";
  EXPECT_TRUE(ran.out.starts_with("errno ")) << ran.out;
  {
    Fd file(openat(root_fd, "a.md", O_PATH | O_NOFOLLOW));
    CfResult<Record> r = read_record(file);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->all_present);
  }
  EXPECT_TRUE(mounted_at(root_));

  // The next connection detaches the dead mount and serves.
  provider_.contents[identity] = bytes;
  connect();
  EXPECT_TRUE(run({"cat", root_ + "/a.md"}).out == bytes);
  connection_->disconnect();
  EXPECT_FALSE(mounted_at(root_));
}

// A test that walks away from a mount (an assertion failed, its provider was killed) leaves
// nothing mounted once its scratch folder goes: a dead mount left in the build tree breaks
// every later walk of it.
TEST(FilterLeftovers, AScratchFolderDetachesADeadMountItsTestLeftBehind) {
  std::string why;
  if (!fuse_usable(why)) GTEST_SKIP() << why;
  std::string root;
  {
    Scratch scratch;
    root = scratch.path("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t provider = fork();
    ASSERT_GE(provider, 0);
    if (provider == 0) {
      close(ready[0]);
      FilterOptions o;
      o.places = Places{scratch.path("records"), scratch.path("bookmarks")};
      auto connected = connect_filter(root, FilterCallbacks{}, o);
      if (!connected || !(*connected)->mounted()) _exit(2);
      (void)!write(ready[1], "m", 1);
      for (;;) pause();
    }
    mounts::KillAtEnd provider_ends(provider);
    close(ready[1]);
    char said = 0;
    pollfd p{ready[0], POLLIN, 0};
    const bool heard = poll(&p, 1, 60'000) == 1 && read(ready[0], &said, 1) == 1;
    close(ready[0]);
    ASSERT_TRUE(heard && said == 'm');
    kill(provider, SIGKILL);
    waitpid(provider, nullptr, 0);
    provider_ends.reaped();
    ASSERT_TRUE(mounts::mounted_at(root)) << "the killed provider's mount stays until detached";
  }
  EXPECT_FALSE(mounts::mounted_at(root));
  if (mounts::mounted_at(root)) mounts::detach(root);
}

// A mount of ours whose server never answers (stopped, or its device kept by a process that
// does not serve it): detaching it asks it nothing, so nothing waits on it.
TEST(FilterLeftovers, AStuckMountIsDetachedWithoutWaitingOnIt) {
  std::string why;
  if (!fuse_usable(why)) GTEST_SKIP() << why;
  Scratch scratch;
  const std::string root = scratch.path("root");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  // Mounted as the filter mounts, then never served: not even the kernel's first request.
  char program[] = "tesselgrove";
  char dash_o[] = "-o";
  char given[] = "fsname=tesselgrove,subtype=tesselgrove";
  char* argv[] = {program, dash_o, given, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  const fuse_lowlevel_ops no_operations{};
  fuse_session* session = fuse_session_new(&args, &no_operations, sizeof(no_operations), nullptr);
  fuse_opt_free_args(&args);
  ASSERT_NE(session, nullptr);
  struct Ends {
    fuse_session* session;
    std::string root;
    ~Ends() {
      if (mounts::mounted_at(root)) mounts::detach(root);
      fuse_session_destroy(session);
    }
  } ends{session, root};
  ASSERT_EQ(fuse_session_mount(session, root.c_str()), 0);
  ASSERT_TRUE(mounts::mounted_at(root));

  auto detached = std::async(std::launch::async, [&] { return detach_dead_mount(root); });
  const bool answered = detached.wait_for(20s) == std::future_status::ready;
  // Ends the connection, which fails the question the detach still waits on.
  if (!answered) mounts::detach(root);
  ASSERT_TRUE(answered) << "the detach asked the stuck mount and waited";
  const CfResult<bool> result = detached.get();
  ASSERT_TRUE(result) << result.error().os_errno;
  EXPECT_TRUE(*result);
  EXPECT_FALSE(mounts::mounted_at(root));
}

}  // namespace
}  // namespace tg::cloudfiles
