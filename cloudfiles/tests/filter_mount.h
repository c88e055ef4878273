#pragma once

// What the filter's mount tests share: programs run as children, a provider double, and the
// fixture that mounts a root over itself. This process never looks through a mount itself (a
// process whose own thread waits on its own mount cannot finish dying if it crashes): programs
// started as children (cat, cp, python3) read and change files there, and the tests examine the
// backing folder through the descriptor the connection holds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "children.h"
#include "cloudfiles/filter.h"
#include "cloudfiles/placeholder.h"
#include "cloudfiles/record.h"
#include "scratch.h"

namespace tg::cloudfiles::mount_test {

using namespace std::chrono_literals;
using testing::Fd;
using testing::Scratch;

// ---------------------------------------------------------------------------------------------
// Children

using children::Child;
using children::finish;
using children::python;
using children::python_do;
using children::python_read;
using children::Ran;
using children::run;
using children::spawn;

// Waits for `done` with a generous cap (a loaded 2-core machine is slow, never this slow).
template <typename F>
bool eventually(F done, std::chrono::seconds cap = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// True while the process sits in a read(2) call (blocked on the mount).
inline bool blocked_in_read(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  in >> number;
  return number == "0";
}

inline bool mounted_at(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string a, b, c, d, point;
    fields >> a >> b >> c >> d >> point;
    if (point == path) return true;
  }
  return false;
}

// The device ("major:minor") of the mount at `path`, or "" when nothing is mounted there.
inline std::string mount_device(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string a, b, device, d, point;
    fields >> a >> b >> device >> d >> point;
    if (point == path) found = device;
  }
  return found;
}

inline std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

inline std::string identity_of(unsigned n) {
  std::string id(64, '0');
  const std::string tail = std::to_string(n);
  id.replace(64 - tail.size(), tail.size(), tail);
  return id;
}

// ---------------------------------------------------------------------------------------------
// A provider double: serves fetches from memory (or holds them), and decides deletes and
// renames by name.

class FakeProvider {
 public:
  enum class Mode { serve, hold };

  ~FakeProvider() {
    for (std::thread& t : servers_) t.join();
  }

  FilterCallbacks callbacks() {
    FilterCallbacks c;
    c.fetch_data = [this](const std::shared_ptr<FilterConnection>& conn, const CallbackInfo& info) {
      std::lock_guard lock(mutex_);
      fetches.push_back(info);
      held.emplace_back(conn, info);
      cv_.notify_all();
      if (info.process && info.process->pid == static_cast<std::uint32_t>(getpid())) {
        conn->fail(info.keys, kStatusCloudFileUnsuccessful);  // never wait on ourselves
        return;
      }
      if (mode == Mode::serve) {
        servers_.emplace_back([this, conn, info] { serve(conn, info); });
      }
    };
    c.cancel_fetch_data = [this](const std::shared_ptr<FilterConnection>&,
                                 const CallbackInfo& info) {
      std::lock_guard lock(mutex_);
      cancels.push_back(info);
      cv_.notify_all();
    };
    c.notify_delete = [this](const std::shared_ptr<FilterConnection>& conn,
                             const CallbackInfo& info) {
      {
        std::lock_guard lock(mutex_);
        deletes.push_back(info);
        if (silent_on_deletes) return;
      }
      const bool refused = refuse(info.path) || (!undeletable.empty() &&
                                                 info.path.find(undeletable) != std::string::npos);
      conn->ack_delete(info.keys, refused ? kStatusAccessDenied : kStatusSuccess);
    };
    c.notify_rename = [this](const std::shared_ptr<FilterConnection>& conn,
                             const CallbackInfo& info) {
      {
        std::lock_guard lock(mutex_);
        renames.push_back(info);
      }
      conn->ack_rename(info.keys, refuse(info.path) || refuse(info.target_path)
                                      ? kStatusAccessDenied
                                      : kStatusSuccess);
    };
    const auto completed = [this](const std::shared_ptr<FilterConnection>&,
                                  const CallbackInfo& info) {
      std::lock_guard lock(mutex_);
      completions.push_back(info);
      cv_.notify_all();
    };
    c.notify_delete_completion = completed;
    c.notify_rename_completion = completed;
    c.notify_dehydrate = [this](const std::shared_ptr<FilterConnection>& conn,
                                const CallbackInfo& info) {
      std::uint32_t status = kStatusSuccess;
      {
        std::lock_guard lock(mutex_);
        dehydrations.push_back(info);
        status = dehydrate_status;
      }
      conn->ack_dehydrate(info.keys, status, info.identity);
    };
    return c;
  }

  void serve(const std::shared_ptr<FilterConnection>& conn, const CallbackInfo& info) {
    std::string bytes;
    {
      std::lock_guard lock(mutex_);
      bytes = contents[info.identity];
    }
    const std::uint64_t end = std::min<std::uint64_t>(bytes.size(), info.file_size);
    for (std::uint64_t at = info.required_offset / 4096 * 4096; at < end; at += 1 << 20) {
      const std::uint64_t n = std::min<std::uint64_t>(1 << 20, end - at);
      const auto* data = reinterpret_cast<const std::byte*>(bytes.data() + at);
      if (!conn->transfer(info.keys, at, {data, n})) return;
    }
  }

  // From now on every fetch is answered at once, and so is each one held so far (one that was
  // cancelled meanwhile finds nothing to answer).
  void answer_all() {
    std::vector<std::pair<std::shared_ptr<FilterConnection>, CallbackInfo>> asked;
    {
      std::lock_guard lock(mutex_);
      mode = Mode::serve;
      asked = held;
    }
    for (const auto& [conn, info] : asked) serve(conn, info);
  }

  std::size_t fetch_count() {
    std::lock_guard lock(mutex_);
    return fetches.size();
  }
  // Completions are told after the caller has its answer, so a test waits for them.
  std::size_t await_completions(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return completions.size() >= n; });
    return completions.size();
  }
  std::size_t cancel_count() {
    std::lock_guard lock(mutex_);
    return cancels.size();
  }
  std::pair<std::shared_ptr<FilterConnection>, CallbackInfo> held_fetch(std::size_t i) {
    std::lock_guard lock(mutex_);
    return held.at(i);
  }
  template <typename T>
  T locked(const std::function<T()>& f) {
    std::lock_guard lock(mutex_);
    return f();
  }

  std::mutex mutex_;
  Mode mode = Mode::serve;
  std::map<std::string, std::string> contents;
  std::vector<CallbackInfo> fetches, cancels, deletes, renames, completions, dehydrations;
  std::vector<std::pair<std::shared_ptr<FilterConnection>, CallbackInfo>> held;
  std::uint32_t dehydrate_status = kStatusSuccess;
  bool silent_on_deletes = false;
  // Deletes (and only deletes) of paths holding this are refused too, as a trash entry's are.
  std::string undeletable;

 private:
  static bool refuse(const std::string& path) { return path.find("/keep") != std::string::npos; }
  std::condition_variable cv_;
  std::vector<std::thread> servers_;
};

// ---------------------------------------------------------------------------------------------
// The fixture: a root mounted over itself, with placeholders made through the held descriptor.

inline bool fuse_usable(std::string& why) {
  if (access("/dev/fuse", F_OK) != 0) {
    why = "no /dev/fuse on this machine: the mount tests are skipped";
    return false;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    why = "/dev/fuse is not open to this user: the mount tests are skipped";
    return false;
  }
  return true;
}

class FilterMount : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!fuse_usable(why)) {
      GTEST_SKIP() << why;
    }
    root_ = scratch_.path("root");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  }

  void TearDown() override {
    if (connection_) connection_->disconnect();
    connection_.reset();
    if (!root_.empty() && mounted_at(root_)) {
      ADD_FAILURE() << "a mount was left behind";
      mounts::detach(root_);
    }
  }

  FilterOptions options() {
    FilterOptions o;
    o.places = Places{scratch_.path("records"), scratch_.path("bookmarks")};
    return o;
  }

  void connect(FilterOptions o) {
    auto connected = connect_filter(root_, provider_.callbacks(), o);
    ASSERT_TRUE(connected) << connected.error().os_errno;
    connection_ = *connected;
    ASSERT_TRUE(connection_->mounted()) << connection_->why_not_mounted();
  }
  void connect() { connect(options()); }

  // A dehydrated placeholder below the root whose bytes the provider holds.
  std::string placeholder(const std::string& name, const std::string& bytes, unsigned id,
                          mode_t mode = 0644) {
    const std::string identity = identity_of(id);
    provider_.contents[identity] = bytes;
    const auto slash = name.rfind('/');
    Fd dir(slash == std::string::npos
               ? dup(connection_->root_fd())
               : openat(connection_->root_fd(), name.substr(0, slash).c_str(),
                        O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(create_placeholder(dir, name.substr(slash + 1), identity, bytes.size(), mode));
    connection_->changed_entry(name);
    return root_ + "/" + name;
  }

  // The backing inode of `name`.
  std::uint64_t record_ino(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(fstatat(connection_->root_fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    return st.st_ino;
  }

  // Readers are answered while the bytes are flushed; the bytes are called present just after.
  bool marked_present(const std::string& name) {
    return eventually([&] { return wholly_present(record(name)); });
  }

  Record record(const std::string& name) {
    Fd fd(openat(connection_->root_fd(), name.c_str(), O_PATH | O_NOFOLLOW));
    CfResult<Record> r = read_record(fd);
    EXPECT_TRUE(r);
    return r ? *r : Record{};
  }

  Scratch scratch_;
  std::string root_;
  FakeProvider provider_;
  std::shared_ptr<FilterConnection> connection_;
};

}  // namespace tg::cloudfiles::mount_test
