// The mounted filter: a FUSE low-level file system over the root itself, passing every request
// through to the backing folder reached by the descriptor opened before the mount.
//
// Kernel caches: the filter declines open and opendir (the kernel's no-open mode, which keeps
// pages and folder listings), answers entries and attributes with long timeouts, lists folders
// with their attributes (readdirplus) and answers reads by splicing from the backing file.
// Nothing else changes the backing folder except the provider, which says so (`changed_entry`,
// `changed_file`), so the long timeouts stay true.
//
// A request that must wait (a fetch, an acknowledgement) keeps its FUSE request and frees its
// thread; the answer comes from whichever thread completes it.

#define FUSE_USE_VERSION 314

#include "cloudfiles/fuse_filter.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <linux/openat2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/long_paths.h"
#include "cloudfiles/fuse_nodes.h"
#include "cloudfiles/placeholder.h"
#include "cloudfiles/process_info.h"
#include "cloudfiles/record.h"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
// libfuse3 3.14 keeps an INTERRUPT request whose target it has already answered on its
// session's list and never frees that list: one 128-byte block now and then, depending on when
// the kernel's interrupt arrives, with no frame of ours on its stack. Built into the program
// (rather than a file named by LSAN_OPTIONS) so that runs as another user need nothing more.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfuse3.so\n";
}
#endif

namespace tg::cloudfiles::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Entries and attributes stay true until the filter says otherwise.
constexpr double kCacheSeconds = 24 * 3600.0;
constexpr std::string_view kLayerPrefix = "user.tg.";

// Set on the filter's own threads, where waiting for the kernel could wait for ourselves.
thread_local bool t_filter_thread = false;

struct FilterThread {
  FilterThread() { t_filter_thread = true; }
};

// How deep this thread is in answers to the filter (an answer may lead to a callback that
// answers again): only the outermost holds the connection's life lock, so a disconnect waiting
// for it never stops an inner one.
thread_local int t_answering = 0;

// Set while this thread sets a parked request's interrupt handler, which may run at once; a
// cancel it causes is told after that (the provider may answer inside it).
thread_local bool t_parking = false;
thread_local std::optional<CallbackInfo> t_deferred_cancel;

class Answering {
 public:
  explicit Answering(std::shared_mutex& life) {
    if (t_answering++ == 0) lock_ = std::shared_lock(life);
  }
  ~Answering() { --t_answering; }
  Answering(const Answering&) = delete;
  Answering& operator=(const Answering&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool ok() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

std::string proc_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Opens `path` below the folder `dir` without following any link on the way (a folder swapped
// for a link never leads outside the root); a final link is opened as itself with O_PATH.
int open_within(int dir, const char* path, int flags) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ENOSYS) return -1;
    return ::openat(dir, path, flags | O_CLOEXEC | O_NOFOLLOW);
  }
}

int open_below(int dir, const std::string& path, int flags) {
  return base::open_in_stretches(dir, path, flags, open_within);
}

std::uint64_t first_absent(const Record& record) {
  if (record.all_present) return record.size;
  std::uint64_t at = 0;
  for (bool moved = true; moved && at < record.size;) {
    moved = false;
    for (const Range& r : record.ranges) {
      if (r.start <= at && r.end > at) {
        at = r.end;
        moved = true;
      }
    }
  }
  return std::min(at, record.size);
}

// True when every byte of [start, end) is present by the record.
bool present(const Record& record, std::uint64_t start, std::uint64_t end) {
  if (record.all_present || start >= end) return true;
  std::uint64_t at = start;
  for (bool moved = true; moved && at < end;) {
    moved = false;
    for (const Range& r : record.ranges) {
      if (r.start <= at && r.end > at) {
        at = r.end;
        moved = true;
      }
    }
  }
  return at >= end;
}

// The attributes programs see: the recorded mode and logical size of a placeholder.
struct stat shown(struct stat st, const std::optional<Record>& record) {
  if (record) {
    st.st_mode = (st.st_mode & S_IFMT) | (record->shown_mode & 07777);
    if (S_ISREG(st.st_mode)) st.st_size = static_cast<off_t>(record->size);
  }
  return st;
}

std::optional<Record> record_of(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
  CfResult<Record> record = read_record(fd);
  if (!record) return std::nullopt;
  return std::move(record.value());
}

std::string_view pin_text(Pin pin) {
  switch (pin) {
    case Pin::pinned:
      return "pinned";
    case Pin::unpinned:
      return "unpinned";
    case Pin::unspecified:
      break;
  }
  return "unspecified";
}

std::optional<Pin> pin_of(std::string_view text) {
  if (text == "pinned") return Pin::pinned;
  if (text == "unpinned") return Pin::unpinned;
  if (text == "unspecified") return Pin::unspecified;
  return std::nullopt;
}

// True while the thread `tid` still lives (a zombie counts as gone).
bool thread_alive(std::uint32_t tid) {
  if (tid == 0) return true;
  std::ifstream in("/proc/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

// The connection number of the FUSE mount at `root` (the minor of its device), from this
// process's mount table, so nothing has to look through the mount.
std::optional<unsigned> fuse_connection_of(const std::string& root) {
  std::ifstream in("/proc/self/mountinfo");
  std::optional<unsigned> found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, source_root, point;
    fields >> id >> parent >> devno >> source_root >> point;
    if (point != root) continue;  // roots with blanks are escaped there; the abort is a fallback
    if (line.find(" - fuse.tesselgrove ") == std::string::npos) continue;
    const auto colon = devno.find(':');
    if (colon == std::string::npos) continue;
    found = static_cast<unsigned>(std::strtoul(devno.c_str() + colon + 1, nullptr, 10));
  }
  return found;
}

bool abort_fuse_connection(unsigned connection) {
  const std::string control = "/sys/fs/fuse/connections";
  const std::string file = control + "/" + std::to_string(connection) + "/abort";
  if (::access(file.c_str(), W_OK) != 0 && geteuid() == 0) {
    (void)::mount("fusectl", control.c_str(), "fusectl", 0, nullptr);
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, "1", 1) == 1;
  ::close(fd);
  return done;
}

// Detaches the mount at `root` lazily, without closing the device: the connection lives on
// while programs hold files there.
void detach_mount(const std::string& root) {
  if (::geteuid() == 0) {
    (void)::umount2(root.c_str(), MNT_DETACH);
    return;
  }
  pid_t pid = 0;
  const char* argv[] = {"fusermount3", "-u", "-q", "-z", root.c_str(), nullptr};
  if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv),
                     environ) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

class MountedConnection;

// A request parked until a fetch ends: `resume(0)` runs its operation again, `resume(e)`
// answers it with the error e.
struct Waiter {
  fuse_req_t req = nullptr;
  std::uint32_t tid = 0;
  std::function<void(int)> resume;
};

struct Fetch {
  std::uint64_t id = 0;
  ino_t ino = 0;
  UniqueFd fd;  // the backing file, open for writing
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::int64_t mtime_ns = 0;  // put back once the bytes are written
  std::vector<Range> written;
  Clock::time_point active;
  std::vector<Waiter> waiters;
  bool announced = false;
  bool completing = false;
  CallbackInfo info;
};

enum class OpKind { unlink, rmdir, rename, dehydrate };

// A change parked until the provider acknowledges it.
struct Op {
  OpKind kind = OpKind::unlink;
  fuse_req_t req = nullptr;
  std::uint64_t parent = 0;
  std::string name;
  std::uint64_t new_parent = 0;
  std::string new_name;
  unsigned flags = 0;
  ino_t ino = 0;
  Stamp seen;  // dehydrate: the file as it was asked about
  Clock::time_point asked;
  CallbackInfo info;
};

class MountedConnection final : public FilterConnection,
                                public std::enable_shared_from_this<MountedConnection> {
 public:
  MountedConnection(std::string root, int root_fd, ino_t root_ino, SyncRoots::Connection lock,
                    FilterCallbacks callbacks, const FilterOptions& options)
      : root_(std::move(root)),
        root_fd_(root_fd),
        lock_(std::make_unique<SyncRoots::Connection>(std::move(lock))),
        callbacks_(std::move(callbacks)),
        options_(options),
        nodes_(root_ino),
        key_(next_key()) {}

  ~MountedConnection() override {
    disconnect();
    if (!leaked_) ::close(root_fd_);
  }

  static std::uint64_t next_key() {
    static std::atomic<std::uint64_t> next{0x7F00000000000001ull};
    return next.fetch_add(1);
  }

  // Mounts; without a mount the connection still serves the provider (`why_not_mounted`).
  void start();

  // FilterConnection
  std::uint64_t connection_key() const noexcept override { return key_; }
  CfResult<void> transfer(const RequestKeys& keys, std::uint64_t offset,
                          std::span<const std::byte> bytes) override;
  void fail(const RequestKeys& keys, std::uint32_t status) override;
  void report_progress(const RequestKeys& keys, std::uint64_t, std::uint64_t) override;
  void ack_delete(const RequestKeys& keys, std::uint32_t status) override {
    acknowledge(keys, status, false);
  }
  void ack_rename(const RequestKeys& keys, std::uint32_t status) override {
    acknowledge(keys, status, false);
  }
  void ack_dehydrate(const RequestKeys& keys, std::uint32_t status, std::string_view) override {
    acknowledge(keys, status, true);
  }
  void changed_entry(std::string_view path) override { changed(path, true); }
  void changed_file(std::string_view path) override { changed(path, false); }
  void changed_entry_in(std::uint64_t folder_ino, std::string_view name) override {
    const Answering life(life_);
    changed_node(static_cast<ino_t>(folder_ino), std::string(name));
  }
  void changed_file_ino(std::uint64_t file_ino) override {
    const Answering life(life_);
    changed_node(static_cast<ino_t>(file_ino), std::nullopt);
  }
  int root_fd() const noexcept override { return root_fd_; }
  bool mounted() const noexcept override { return session_ != nullptr && !closed_.load(); }
  std::string why_not_mounted() const override {
    if (session_ == nullptr) return why_;
    return closed_.load() ? "the connection was disconnected" : std::string();
  }
  void disconnect() noexcept override;

  // The FUSE operations.
  static const fuse_lowlevel_ops& operations();

 private:
  static MountedConnection& of(fuse_req_t req) {
    return *static_cast<MountedConnection*>(fuse_req_userdata(req));
  }

  // --- backing entries
  struct Entry {
    UniqueFd fd;
    struct stat st {};
  };
  // Opens the node's backing entry (O_PATH unless told) and checks it is still the node's inode:
  // a path that now names another file answers ESTALE.
  int open_node(std::uint64_t node, int flags, Entry& out);
  int open_child(std::uint64_t parent, const std::string& name, int flags, Entry& out,
                 UniqueFd* parent_fd = nullptr);
  std::optional<std::string> path_of(std::uint64_t node);
  std::string full_path(const std::string& below) const {
    return below == "." ? root_ : root_ + "/" + below;
  }
  void reply_entry(fuse_req_t req, std::uint64_t parent, const std::string& name, const Entry& e);
  fuse_entry_param entry_param(std::uint64_t parent, const std::string& name, const Entry& e);

  // --- requests
  void do_lookup(fuse_req_t req, std::uint64_t parent, const char* name);
  void do_forget(std::uint64_t node, std::uint64_t count);
  void do_getattr(fuse_req_t req, std::uint64_t node);
  void do_setattr(fuse_req_t req, std::uint64_t node, struct stat attr, int to_set);
  void do_readlink(fuse_req_t req, std::uint64_t node);
  void do_mknod(fuse_req_t req, std::uint64_t parent, const char* name, mode_t mode, dev_t dev);
  void do_mkdir(fuse_req_t req, std::uint64_t parent, const char* name, mode_t mode);
  void do_symlink(fuse_req_t req, const char* link, std::uint64_t parent, const char* name);
  void do_link(fuse_req_t req, std::uint64_t node, std::uint64_t parent, const char* name);
  void do_remove(fuse_req_t req, std::uint64_t parent, const char* name, bool folder);
  void do_rename(fuse_req_t req, std::uint64_t parent, const char* name, std::uint64_t new_parent,
                 const char* new_name, unsigned flags);
  void do_read(fuse_req_t req, std::uint64_t node, std::size_t size, off_t off);
  void do_write(fuse_req_t req, std::uint64_t node, std::string data, off_t off);
  void do_fsync(fuse_req_t req, std::uint64_t node, int datasync);
  void do_readdir(fuse_req_t req, std::uint64_t node, std::size_t size, off_t off, bool plus);
  void do_statfs(fuse_req_t req);
  void do_setxattr(fuse_req_t req, std::uint64_t node, const char* name, std::string value,
                   int flags);
  void do_getxattr(fuse_req_t req, std::uint64_t node, const char* name, std::size_t size);
  void do_listxattr(fuse_req_t req, std::uint64_t node, std::size_t size);
  void do_removexattr(fuse_req_t req, std::uint64_t node, const char* name);

  void own_files(int dir_fd, const std::string& name, fuse_req_t req);

  // --- fetches
  // Parks `req` on the file's fetch (starting one); answers nothing itself.
  void wait_for_fetch(fuse_req_t req, std::uint64_t node, Entry& entry, const Record& record,
                      std::function<void(int)> resume);
  static void on_interrupt(fuse_req_t req, void* data);
  // Sets the interrupt handler of a request just parked, then lets `park` go.
  void set_interrupt(fuse_req_t req, std::unique_lock<std::mutex>& park);
  void interrupted(fuse_req_t req);
  void complete(const std::shared_ptr<Fetch>& fetch);
  // Ends a fetch: answers its waiters with `error` and tells the provider when `cancel`.
  void end_fetch(std::uint64_t id, int error, bool cancel);
  void call(const FilterCallback& callback, const CallbackInfo& info);

  // --- acknowledged changes
  void ask(Op op, const FilterCallback& callback);
  void acknowledge(const RequestKeys& keys, std::uint32_t status, bool dehydration);
  void perform(Op& op);

  void changed(std::string_view path, bool entry);
  // The kernel forgets what it cached of the backing inode `ino` (and of its entry `name`).
  void changed_node(ino_t ino, std::optional<std::string> name);
  // Forgets the attributes kept for a node (or the node of a backing inode).
  void stale(std::uint64_t node) {
    std::lock_guard lock(mutex_);
    shown_.erase(node);
  }
  void stale_ino(ino_t ino) {
    std::lock_guard lock(mutex_);
    if (const auto node = nodes_.node_of(ino)) shown_.erase(*node);
  }
  void notify(std::uint64_t node, std::optional<std::string> name);
  void relist_after_read(std::uint64_t node);
  // The entry of `name` (listed as `d` in the open folder `dir_fd`, the node `parent`) with
  // the attributes last shown for it, counted as a lookup, when nothing changed it since (same
  // inode, same change time); nothing when it was never shown or has changed.
  std::optional<fuse_entry_param> kept_entry(std::uint64_t parent, const std::string& name,
                                             const dirent& d, int dir_fd);

  void tick_loop();
  void tick();

  std::optional<ProcessInfo> process(fuse_req_t req) const {
    return process_info_of(static_cast<std::uint32_t>(fuse_req_ctx(req)->pid));
  }
  CallbackInfo info_for(fuse_req_t req, const std::string& below, const Entry& e,
                        const std::optional<Record>& record);

  const std::string root_;
  const int root_fd_;
  std::unique_ptr<SyncRoots::Connection> lock_;
  FilterCallbacks callbacks_;
  const FilterOptions options_;

  // Held shared by every answer from the provider's threads, which may reply to the kernel;
  // the session goes only once none is under way.
  std::shared_mutex life_;
  // Held while a parked request's interrupt handler is being set: whoever answers parked
  // requests passes through it first, so a request is never answered (and freed) while that
  // is still under way.
  std::mutex park_mutex_;
  void parked_settled() { const std::lock_guard settled(park_mutex_); }
  std::mutex mutex_;
  Nodes nodes_;
  std::map<std::uint64_t, std::shared_ptr<Fetch>> fetches_;
  std::map<ino_t, std::uint64_t> fetch_of_;
  std::map<std::uint64_t, Op> ops_;
  std::uint64_t next_request_ = 1;
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> queued_notices_;
  // A failed fetch's readers, for a moment: the kernel retries a failed read-ahead with a read
  // of its own, which must meet the same failure rather than ask the provider again.
  struct Failed {
    int error = 0;
    std::vector<std::uint32_t> tids;
    Clock::time_point at;
  };
  std::map<ino_t, Failed> failed_;
  // The attributes last shown for each node, answered again while nothing changed them: the
  // kernel asks after every first read of a file (its access time went stale).
  std::unordered_map<std::uint64_t, struct stat> shown_;
  // Folders whose listing the kernel has fetched since the filter last dropped it, with the
  // entries listed and the reads of their files since (see `relist_after_read`).
  struct Listed {
    std::size_t entries = 0;
    std::size_t reads = 0;
  };
  std::unordered_map<std::uint64_t, Listed> listed_;

  fuse_session* session_ = nullptr;
  std::optional<unsigned> fuse_connection_;
  std::atomic<bool> read_ahead_raised_{false};
  // A larger read-ahead window lets reads arrive in 1 MiB requests rather than 128 KiB ones.
  // The kernel takes the window down to 128 KiB again when it reads the answer to its first
  // request (INIT), so it is raised at the first request after that one. Only root may set it;
  // elsewhere the kernel's default stands.
  void raise_read_ahead() {
    if (read_ahead_raised_.load(std::memory_order_relaxed) || read_ahead_raised_.exchange(true)) {
      return;
    }
    if (!fuse_connection_) return;
    const std::string knob =
        "/sys/class/bdi/0:" + std::to_string(*fuse_connection_) + "/read_ahead_kb";
    const int fd = ::open(knob.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "1024", 4);
      ::close(fd);
    }
  }
  std::thread loop_;
  // Shared with the loop's thread, which may outlive this object when it cannot be joined.
  struct LoopState {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  std::shared_ptr<LoopState> loop_state_ = std::make_shared<LoopState>();
  bool wait_loop(std::chrono::seconds cap) {
    std::unique_lock lock(loop_state_->mutex);
    return loop_state_->done_cv.wait_for(lock, cap, [this] { return loop_state_->done; });
  }
  std::thread ticker_;
  std::condition_variable tick_cv_;
  bool stopping_ = false;
  std::atomic<bool> closed_{false};
  bool leaked_ = false;
  std::string why_;
  const std::uint64_t key_;
  const pid_t self_ = ::getpid();
};

// ----------------------------------------------------------------------------------------------
// Backing entries

std::optional<std::string> MountedConnection::path_of(std::uint64_t node) {
  std::lock_guard lock(mutex_);
  return nodes_.path(node);
}

int MountedConnection::open_node(std::uint64_t node, int flags, Entry& out) {
  std::optional<std::string> path;
  std::optional<ino_t> ino;
  {
    std::lock_guard lock(mutex_);
    path = nodes_.path(node);
    ino = nodes_.ino(node);
  }
  if (!path || !ino) return ESTALE;
  UniqueFd fd(open_below(root_fd_, *path, flags));
  if (!fd.ok()) return errno == ENOENT ? ESTALE : errno;
  if (::fstat(fd.get(), &out.st) != 0) return errno;
  if (out.st.st_ino != *ino) return ESTALE;
  out.fd = std::move(fd);
  return 0;
}

int MountedConnection::open_child(std::uint64_t parent, const std::string& name, int flags,
                                  Entry& out, UniqueFd* parent_fd) {
  Entry dir;
  if (const int e = open_node(parent, O_PATH | O_DIRECTORY, dir)) return e;
  UniqueFd fd(::openat(dir.fd.get(), name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return errno;
  if (::fstat(fd.get(), &out.st) != 0) return errno;
  out.fd = std::move(fd);
  if (parent_fd != nullptr) *parent_fd = std::move(dir.fd);
  return 0;
}

fuse_entry_param MountedConnection::entry_param(std::uint64_t parent, const std::string& name,
                                                const Entry& e) {
  fuse_entry_param param{};
  param.attr = shown(e.st, record_of(e.fd.get(), e.st));
  param.attr_timeout = kCacheSeconds;
  param.entry_timeout = kCacheSeconds;
  std::lock_guard lock(mutex_);
  param.ino = nodes_.lookup(parent, name, e.st.st_ino);
  shown_[param.ino] = param.attr;
  return param;
}

void MountedConnection::reply_entry(fuse_req_t req, std::uint64_t parent, const std::string& name,
                                    const Entry& e) {
  const fuse_entry_param param = entry_param(parent, name, e);
  if (fuse_reply_entry(req, &param) != 0) do_forget(param.ino, 1);
}

CallbackInfo MountedConnection::info_for(fuse_req_t req, const std::string& below, const Entry& e,
                                         const std::optional<Record>& record) {
  CallbackInfo info;
  info.keys.connection = key_;
  info.path = full_path(below);
  info.file_id = e.st.st_ino;
  info.file_size = record ? record->size : static_cast<std::uint64_t>(e.st.st_size);
  if (record) info.identity = record->identity;
  info.process = process(req);
  return info;
}

// Files made through the mount belong to the program that made them, when the filter may say so.
void MountedConnection::own_files(int dir_fd, const std::string& name, fuse_req_t req) {
  if (::geteuid() != 0) return;
  const fuse_ctx* ctx = fuse_req_ctx(req);
  (void)::fchownat(dir_fd, name.c_str(), ctx->uid, ctx->gid, AT_SYMLINK_NOFOLLOW);
}

// ----------------------------------------------------------------------------------------------
// Requests

void MountedConnection::do_lookup(fuse_req_t req, std::uint64_t parent, const char* name) {
  raise_read_ahead();
  Entry e;
  if (const int error = open_child(parent, name, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  reply_entry(req, parent, name, e);
}

void MountedConnection::do_forget(std::uint64_t node, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  nodes_.forget(node, count);
  if (!nodes_.ino(node)) {
    shown_.erase(node);
    listed_.erase(node);
  }
}

void MountedConnection::do_getattr(fuse_req_t req, std::uint64_t node) {
  raise_read_ahead();
  {
    std::unique_lock lock(mutex_);
    if (const auto kept = shown_.find(node); kept != shown_.end()) {
      const struct stat st = kept->second;
      lock.unlock();
      fuse_reply_attr(req, &st, kCacheSeconds);
      return;
    }
  }
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  const struct stat st = shown(e.st, record_of(e.fd.get(), e.st));
  {
    std::lock_guard lock(mutex_);
    if (nodes_.ino(node)) shown_[node] = st;
  }
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void MountedConnection::do_setattr(fuse_req_t req, std::uint64_t node, struct stat attr,
                                   int to_set) {
  stale(node);
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  const std::string proc = proc_path(e.fd.get());
  std::optional<Record> record = record_of(e.fd.get(), e.st);
  const bool file = S_ISREG(e.st.st_mode);
  if ((to_set & FUSE_SET_ATTR_SIZE) != 0) {
    if (!file) {
      fuse_reply_err(req, S_ISDIR(e.st.st_mode) ? EISDIR : EINVAL);
      return;
    }
    const auto size = static_cast<std::uint64_t>(attr.st_size);
    const bool whole = !record || record->all_present || present(*record, 0, record->size);
    if (!whole && size > 0) {
      // The bytes that stay must be there first.
      wait_for_fetch(req, node, e, *record, [this, req, node, attr, to_set](int error) {
        if (error != 0) {
          fuse_reply_err(req, error);
        } else {
          do_setattr(req, node, attr, to_set);
        }
      });
      return;
    }
    UniqueFd writable(::open(proc.c_str(), O_WRONLY | O_CLOEXEC));
    if (!writable.ok() || ::ftruncate(writable.get(), attr.st_size) != 0) {
      fuse_reply_err(req, errno);
      return;
    }
    if (record) {
      // A dehydrated placeholder cut to nothing holds every byte it has: none.
      record->size = size;
      record->in_sync.reset();
      if (!whole) {
        record->all_present = true;
        record->ranges.clear();
      }
      (void)write_fields(writable.get(), *record, f_size | f_sync | f_ranges);
      if (!whole) (void)set_shown_mode(writable.get(), record->shown_mode);
    }
  }
  if ((to_set & FUSE_SET_ATTR_MODE) != 0 && !S_ISLNK(e.st.st_mode)) {
    if (record) {
      if (CfResult<void> done = set_shown_mode(e.fd.get(), attr.st_mode & 07777); !done) {
        fuse_reply_err(req, done.error().os_errno ? done.error().os_errno : EIO);
        return;
      }
    } else if (::chmod(proc.c_str(), attr.st_mode & 07777) != 0) {
      fuse_reply_err(req, errno);
      return;
    }
  }
  if ((to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
    const uid_t uid = (to_set & FUSE_SET_ATTR_UID) != 0 ? attr.st_uid : static_cast<uid_t>(-1);
    const gid_t gid = (to_set & FUSE_SET_ATTR_GID) != 0 ? attr.st_gid : static_cast<gid_t>(-1);
    if (::fchownat(e.fd.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
      fuse_reply_err(req, errno);
      return;
    }
  }
  if ((to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0 && !S_ISLNK(e.st.st_mode)) {
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if ((to_set & FUSE_SET_ATTR_ATIME_NOW) != 0) {
      times[0].tv_nsec = UTIME_NOW;
    } else if ((to_set & FUSE_SET_ATTR_ATIME) != 0) {
      times[0] = attr.st_atim;
    }
    if ((to_set & FUSE_SET_ATTR_MTIME_NOW) != 0) {
      times[1].tv_nsec = UTIME_NOW;
    } else if ((to_set & FUSE_SET_ATTR_MTIME) != 0) {
      times[1] = attr.st_mtim;
    }
    if (::utimensat(AT_FDCWD, proc.c_str(), times, 0) != 0) {
      fuse_reply_err(req, errno);
      return;
    }
  }
  Entry after;
  if (const int error = open_node(node, O_PATH, after)) {
    fuse_reply_err(req, error);
    return;
  }
  const struct stat st = shown(after.st, record_of(after.fd.get(), after.st));
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void MountedConnection::do_readlink(fuse_req_t req, std::uint64_t node) {
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t n = ::readlinkat(e.fd.get(), "", target.data(), target.size() - 1);
  if (n < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  target[static_cast<std::size_t>(n)] = '\0';
  fuse_reply_readlink(req, target.data());
}

void MountedConnection::do_mknod(fuse_req_t req, std::uint64_t parent, const char* name,
                                 mode_t mode, dev_t dev) {
  Entry dir;
  if (const int error = open_node(parent, O_PATH | O_DIRECTORY, dir)) {
    fuse_reply_err(req, error);
    return;
  }
  if (::mknodat(dir.fd.get(), name, mode, dev) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  own_files(dir.fd.get(), name, req);
  stale(parent);
  Entry e;
  if (const int error = open_child(parent, name, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  reply_entry(req, parent, name, e);
}

void MountedConnection::do_mkdir(fuse_req_t req, std::uint64_t parent, const char* name,
                                 mode_t mode) {
  Entry dir;
  if (const int error = open_node(parent, O_PATH | O_DIRECTORY, dir)) {
    fuse_reply_err(req, error);
    return;
  }
  if (::mkdirat(dir.fd.get(), name, mode) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  own_files(dir.fd.get(), name, req);
  stale(parent);
  Entry e;
  if (const int error = open_child(parent, name, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  reply_entry(req, parent, name, e);
}

void MountedConnection::do_symlink(fuse_req_t req, const char* link, std::uint64_t parent,
                                   const char* name) {
  Entry dir;
  if (const int error = open_node(parent, O_PATH | O_DIRECTORY, dir)) {
    fuse_reply_err(req, error);
    return;
  }
  if (::symlinkat(link, dir.fd.get(), name) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  own_files(dir.fd.get(), name, req);
  stale(parent);
  Entry e;
  if (const int error = open_child(parent, name, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  reply_entry(req, parent, name, e);
}

void MountedConnection::do_link(fuse_req_t req, std::uint64_t node, std::uint64_t parent,
                                const char* name) {
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  // A placeholder has one name: a second would share its record and its bytes' fate.
  if (record_of(e.fd.get(), e.st)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  Entry dir;
  if (const int error = open_node(parent, O_PATH | O_DIRECTORY, dir)) {
    fuse_reply_err(req, error);
    return;
  }
  if (::linkat(AT_FDCWD, proc_path(e.fd.get()).c_str(), dir.fd.get(), name, AT_SYMLINK_FOLLOW) !=
      0) {
    fuse_reply_err(req, errno);
    return;
  }
  stale(node);
  stale(parent);
  Entry linked;
  if (const int error = open_child(parent, name, O_PATH, linked)) {
    fuse_reply_err(req, error);
    return;
  }
  reply_entry(req, parent, name, linked);
}

void MountedConnection::do_remove(fuse_req_t req, std::uint64_t parent, const char* name,
                                  bool folder) {
  Entry e;
  if (const int error = open_child(parent, name, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  const auto parent_path = path_of(parent);
  if (!parent_path) {
    fuse_reply_err(req, ESTALE);
    return;
  }
  Op op;
  op.kind = folder ? OpKind::rmdir : OpKind::unlink;
  op.req = req;
  op.parent = parent;
  op.name = name;
  op.ino = e.st.st_ino;
  op.info = info_for(req, join_below(*parent_path, name), e, record_of(e.fd.get(), e.st));
  ask(std::move(op), callbacks_.notify_delete);
}

void MountedConnection::do_rename(fuse_req_t req, std::uint64_t parent, const char* name,
                                  std::uint64_t new_parent, const char* new_name, unsigned flags) {
  Entry e;
  if (const int error = open_child(parent, name, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  const auto from = path_of(parent);
  const auto to = path_of(new_parent);
  if (!from || !to) {
    fuse_reply_err(req, ESTALE);
    return;
  }
  Op op;
  op.kind = OpKind::rename;
  op.req = req;
  op.parent = parent;
  op.name = name;
  op.new_parent = new_parent;
  op.new_name = new_name;
  op.flags = flags;
  op.ino = e.st.st_ino;
  op.info = info_for(req, join_below(*from, name), e, record_of(e.fd.get(), e.st));
  op.info.target_path = full_path(join_below(*to, new_name));
  ask(std::move(op), callbacks_.notify_rename);
}

void MountedConnection::do_read(fuse_req_t req, std::uint64_t node, std::size_t size, off_t off) {
  raise_read_ahead();
  // Most files can be opened for reading straight away (one path walk); a placeholder without
  // its bytes denies reading to everyone but root, and is examined by an O_PATH descriptor.
  Entry e;
  int error = open_node(node, O_RDONLY | O_NOATIME, e);
  if (error == EPERM) error = open_node(node, O_RDONLY, e);  // O_NOATIME: not the owner
  const bool readable = error == 0;
  if (error == EACCES) error = open_node(node, O_PATH, e);
  if (error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  if (!S_ISREG(e.st.st_mode)) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  const std::optional<Record> record = record_of(e.fd.get(), e.st);
  const auto start = static_cast<std::uint64_t>(off);
  const bool partial = record && !record->all_present;
  const bool needed =
      partial && !present(*record, start, std::min<std::uint64_t>(start + size, record->size));
  if (!readable && !partial) {
    fuse_reply_err(req, EACCES);
    return;
  }
  if (needed || !readable) {
    wait_for_fetch(req, node, e, *record, [this, req, node, size, off](int failed) {
      if (failed != 0) {
        fuse_reply_err(req, failed);
      } else {
        do_read(req, node, size, off);
      }
    });
    return;
  }
  fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
  buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buffer.buf[0].fd = e.fd.get();
  buffer.buf[0].pos = off;
  fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE);
  relist_after_read(node);
}

void MountedConnection::do_write(fuse_req_t req, std::uint64_t node, std::string data, off_t off) {
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  std::optional<Record> record = record_of(e.fd.get(), e.st);
  if (record && !record->all_present && !present(*record, 0, record->size)) {
    auto shared = std::make_shared<std::string>(std::move(data));
    wait_for_fetch(req, node, e, *record, [this, req, node, shared, off](int error) {
      if (error != 0) {
        fuse_reply_err(req, error);
      } else {
        do_write(req, node, std::move(*shared), off);
      }
    });
    return;
  }
  UniqueFd writable(::open(proc_path(e.fd.get()).c_str(), O_WRONLY | O_CLOEXEC));
  if (!writable.ok()) {
    fuse_reply_err(req, errno);
    return;
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(writable.get(), data.data() + done, data.size() - done,
                               off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == 0 && !data.empty()) {
    fuse_reply_err(req, errno ? errno : EIO);
    return;
  }
  if (record) {
    // Written bytes are no longer what the provider marked.
    record->size = std::max<std::uint64_t>(record->size, static_cast<std::uint64_t>(off) + done);
    record->in_sync.reset();
    (void)write_fields(writable.get(), *record, f_size | f_sync);
  }
  stale(node);
  fuse_reply_write(req, done);
}

void MountedConnection::do_fsync(fuse_req_t req, std::uint64_t node, int datasync) {
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  UniqueFd fd(::open(proc_path(e.fd.get()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) fd = UniqueFd(::open(proc_path(e.fd.get()).c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.ok()) {
    fuse_reply_err(req, errno);
    return;
  }
  const int result = datasync != 0 ? ::fdatasync(fd.get()) : ::fsync(fd.get());
  fuse_reply_err(req, result == 0 ? 0 : errno);
}

void MountedConnection::do_readdir(fuse_req_t req, std::uint64_t node, std::size_t size, off_t off,
                                   bool plus) {
  raise_read_ahead();
  Entry e;
  if (const int error = open_node(node, O_RDONLY | O_DIRECTORY, e)) {
    fuse_reply_err(req, error);
    return;
  }
  DIR* dir = ::fdopendir(e.fd.get());
  if (dir == nullptr) {
    fuse_reply_err(req, errno);
    return;
  }
  const int dir_fd = e.fd.release();  // closedir closes it
  if (off != 0) ::seekdir(dir, off);
  std::vector<char> buffer(size);
  std::size_t used = 0;
  std::size_t entries = 0;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    const std::string name = d->d_name;
    const bool dots = name == "." || name == "..";
    std::size_t need = 0;
    if (!plus) {
      struct stat st {};
      st.st_ino = d->d_ino;
      st.st_mode = static_cast<mode_t>(d->d_type) << 12;
      need = fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &st, d->d_off);
    } else if (dots) {
      fuse_entry_param param{};
      param.attr.st_ino = d->d_ino;
      param.attr.st_mode = static_cast<mode_t>(d->d_type) << 12;
      need = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.c_str(), &param,
                                    d->d_off);
    } else if (std::optional<fuse_entry_param> kept = kept_entry(node, name, *d, dir_fd)) {
      need = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.c_str(), &*kept,
                                    d->d_off);
      if (need > size - used) do_forget(kept->ino, 1);
    } else {
      Entry child;
      // A plain file opened for reading gives its record in one call (an O_PATH descriptor
      // needs its /proc name); non-blocking, so a lease or a FIFO never holds the listing.
      UniqueFd fd;
      if (d->d_type == DT_REG) {
        fd = UniqueFd(::openat(dir_fd, name.c_str(),
                               O_RDONLY | O_NONBLOCK | O_NOATIME | O_NOFOLLOW | O_CLOEXEC));
      }
      if (!fd.ok()) fd = UniqueFd(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.ok() || ::fstat(fd.get(), &child.st) != 0) continue;  // gone meanwhile
      child.fd = std::move(fd);
      const fuse_entry_param param = entry_param(node, name, child);
      need = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.c_str(), &param,
                                    d->d_off);
      if (need > size - used) do_forget(param.ino, 1);  // not sent: the kernel never saw it
    }
    if (need > size - used) break;
    used += need;
    ++entries;
  }
  ::closedir(dir);
  {
    std::lock_guard lock(mutex_);
    Listed& listed = listed_[node];
    if (off == 0) listed = Listed{};
    listed.entries += entries;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void MountedConnection::do_statfs(fuse_req_t req) {
  struct statvfs st {};
  if (::fstatvfs(root_fd_, &st) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_statfs(req, &st);
}

void MountedConnection::do_getxattr(fuse_req_t req, std::uint64_t node, const char* name,
                                    std::size_t size) {
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  const std::string_view asked = name;
  std::string value;
  if (asked == kPinAttribute) {
    const std::optional<Record> record = record_of(e.fd.get(), e.st);
    if (!record) {
      fuse_reply_err(req, ENODATA);
      return;
    }
    value = pin_text(record->pin);
  } else if (asked.starts_with(kLayerPrefix) || S_ISLNK(e.st.st_mode)) {
    fuse_reply_err(req, ENODATA);
    return;
  } else {
    const std::string proc = proc_path(e.fd.get());
    const ssize_t n = ::getxattr(proc.c_str(), name, nullptr, 0);
    if (n < 0) {
      fuse_reply_err(req, errno);
      return;
    }
    value.resize(static_cast<std::size_t>(n));
    const ssize_t m = ::getxattr(proc.c_str(), name, value.data(), value.size());
    if (m < 0) {
      fuse_reply_err(req, errno);
      return;
    }
    value.resize(static_cast<std::size_t>(m));
  }
  if (size == 0) {
    fuse_reply_xattr(req, value.size());
  } else if (size < value.size()) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, value.data(), value.size());
  }
}

void MountedConnection::do_listxattr(fuse_req_t req, std::uint64_t node, std::size_t size) {
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  std::string names;
  if (!S_ISLNK(e.st.st_mode)) {
    const std::string proc = proc_path(e.fd.get());
    std::string all;
    for (;;) {
      const ssize_t n = ::listxattr(proc.c_str(), nullptr, 0);
      if (n < 0) {
        fuse_reply_err(req, errno);
        return;
      }
      all.resize(static_cast<std::size_t>(n));
      const ssize_t m = ::listxattr(proc.c_str(), all.data(), all.size());
      if (m < 0 && errno == ERANGE) continue;
      if (m < 0) {
        fuse_reply_err(req, errno);
        return;
      }
      all.resize(static_cast<std::size_t>(m));
      break;
    }
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = all.find('\0', at);
      const std::string_view one(all.data() + at,
                                 (end == std::string::npos ? all.size() : end) - at);
      if (!one.starts_with(kLayerPrefix)) {
        names.append(one);
        names.push_back('\0');
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
    // The pin is not listed: it is the placeholder's state, read and set by its name, and a
    // copy that carries every listed attribute (cp --preserve=xattr) would fail on it.
  }
  if (size == 0) {
    fuse_reply_xattr(req, names.size());
  } else if (size < names.size()) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, names.data(), names.size());
  }
}

void MountedConnection::do_setxattr(fuse_req_t req, std::uint64_t node, const char* name,
                                    std::string value, int flags) {
  const std::string_view asked = name;
  if (asked.starts_with(kLayerPrefix)) {
    // The layer's record is its own: a copy made with its attributes must not become one.
    fuse_reply_err(req, EPERM);
    return;
  }
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  if (asked != kPinAttribute) {
    if (S_ISLNK(e.st.st_mode)) {
      fuse_reply_err(req, EPERM);
      return;
    }
    const int result =
        ::setxattr(proc_path(e.fd.get()).c_str(), name, value.data(), value.size(), flags);
    fuse_reply_err(req, result == 0 ? 0 : errno);
    return;
  }
  std::optional<Record> record = record_of(e.fd.get(), e.st);
  while (!value.empty() && (value.back() == '\0' || value.back() == '\n')) value.pop_back();
  const std::optional<Pin> pin = pin_of(value);
  if (!record || !pin) {
    fuse_reply_err(req, !record ? ENOTSUP : EINVAL);
    return;
  }
  if (record->pin != *pin) {
    record->pin = *pin;
    if (CfResult<void> w = write_fields(e.fd.get(), *record, f_pin); !w) {
      fuse_reply_err(req, w.error().os_errno ? w.error().os_errno : EIO);
      return;
    }
  }
  const bool has_bytes = !record->all_present ? present(*record, 0, record->size) : true;
  if (*pin == Pin::pinned && S_ISREG(e.st.st_mode) && !has_bytes) {
    // "Always keep": the bytes come now, and the answer waits for them.
    wait_for_fetch(req, node, e, *record, [req](int error) { fuse_reply_err(req, error); });
    return;
  }
  if (*pin != Pin::unpinned || S_ISDIR(e.st.st_mode) || !has_bytes || record->size == 0) {
    fuse_reply_err(req, 0);
    return;
  }
  // "Free up space": the provider decides; the bytes go only when it agrees.
  CfResult<Stamp> stamp = stamp_of(e.fd.get());
  const auto below = path_of(node);
  if (!stamp || !below) {
    fuse_reply_err(req, !stamp ? EIO : ESTALE);
    return;
  }
  Op op;
  op.kind = OpKind::dehydrate;
  op.req = req;
  op.parent = node;
  op.ino = e.st.st_ino;
  op.seen = *stamp;
  op.info = info_for(req, *below, e, record);
  ask(std::move(op), callbacks_.notify_dehydrate);
}

void MountedConnection::do_removexattr(fuse_req_t req, std::uint64_t node, const char* name) {
  const std::string_view asked = name;
  if (asked == kPinAttribute) {
    do_setxattr(req, node, name, "unspecified", 0);
    return;
  }
  if (asked.starts_with(kLayerPrefix)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  const int result = ::removexattr(proc_path(e.fd.get()).c_str(), name);
  fuse_reply_err(req, result == 0 ? 0 : errno);
}

// ----------------------------------------------------------------------------------------------
// Fetches

void MountedConnection::call(const FilterCallback& callback, const CallbackInfo& info) {
  if (!callback) return;
  std::shared_ptr<MountedConnection> self = weak_from_this().lock();
  if (!self) return;
  const std::shared_ptr<FilterConnection> as_filter = self;
  callback(as_filter, info);
}

void MountedConnection::wait_for_fetch(fuse_req_t req, std::uint64_t node, Entry& entry,
                                       const Record& record, std::function<void(int)> resume) {
  const auto tid = static_cast<std::uint32_t>(fuse_req_ctx(req)->pid);
  const std::optional<ProcessInfo> who = process_info_of(tid);
  if (options_.block_self && who && who->pid == static_cast<std::uint32_t>(self_)) {
    // This process never waits for its own bytes: its threads serve the fetch.
    fuse_reply_err(req, EIO);
    return;
  }
  Waiter waiter{req, tid, std::move(resume)};
  std::unique_lock park(park_mutex_);
  std::unique_lock lock(mutex_);
  if (closed_.load()) {
    lock.unlock();
    fuse_reply_err(req, EIO);
    return;
  }
  if (const auto failed = failed_.find(entry.st.st_ino); failed != failed_.end()) {
    auto& tids = failed->second.tids;
    const auto same = std::find(tids.begin(), tids.end(), tid);
    if (same != tids.end() && Clock::now() - failed->second.at < std::chrono::seconds(2)) {
      const int error = failed->second.error;
      tids.erase(same);
      lock.unlock();
      fuse_reply_err(req, error);
      return;
    }
  }
  if (const auto found = fetch_of_.find(entry.st.st_ino); found != fetch_of_.end()) {
    fetches_[found->second]->waiters.push_back(std::move(waiter));
    lock.unlock();
    set_interrupt(req, park);
    return;
  }
  lock.unlock();
  park.unlock();
  // A new fetch: from the first absent byte to the end.
  auto fetch = std::make_shared<Fetch>();
  fetch->ino = entry.st.st_ino;
  fetch->fd = UniqueFd(::open(proc_path(entry.fd.get()).c_str(), O_WRONLY | O_CLOEXEC));
  CfResult<Stamp> stamp =
      fetch->fd.ok() ? stamp_of(fetch->fd.get()) : CfResult<Stamp>(os_error(errno));
  const auto below = path_of(node);
  if (!fetch->fd.ok() || !stamp || !below) {
    fuse_reply_err(req, EIO);
    return;
  }
  fetch->start = first_absent(record);
  fetch->end = record.size;
  fetch->mtime_ns = stamp->mtime_ns;
  fetch->active = Clock::now();
  fetch->info = info_for(req, *below, entry, record);
  fetch->info.required_offset = fetch->start;
  fetch->info.required_length = fetch->end - fetch->start;
  park.lock();
  lock.lock();
  if (closed_.load()) {
    lock.unlock();
    fuse_reply_err(req, EIO);
    return;
  }
  if (const auto found = fetch_of_.find(entry.st.st_ino); found != fetch_of_.end()) {
    fetches_[found->second]->waiters.push_back(std::move(waiter));
    lock.unlock();
    set_interrupt(req, park);
    return;
  }
  fetch->id = next_request_++;
  fetch->info.keys.transfer = fetch->id;
  fetch->info.keys.request = fetch->id;
  fetch->waiters.push_back(std::move(waiter));
  fetch->announced = true;
  fetches_[fetch->id] = fetch;
  fetch_of_[fetch->ino] = fetch->id;
  const CallbackInfo info = fetch->info;
  const std::uint64_t id = fetch->id;
  lock.unlock();
  set_interrupt(req, park);
  {
    std::lock_guard check(mutex_);
    if (fetches_.find(id) == fetches_.end()) return;  // interrupted already, and cancelled
  }
  if (!callbacks_.fetch_data) {
    end_fetch(id, EIO, false);
    return;
  }
  call(callbacks_.fetch_data, info);
}

void MountedConnection::set_interrupt(fuse_req_t req, std::unique_lock<std::mutex>& park) {
  t_parking = true;
  fuse_req_interrupt_func(req, &MountedConnection::on_interrupt, this);
  t_parking = false;
  park.unlock();
  if (t_deferred_cancel) {
    const CallbackInfo cancelled = std::move(*t_deferred_cancel);
    t_deferred_cancel.reset();
    call(callbacks_.cancel_fetch_data, cancelled);
  }
}

void MountedConnection::on_interrupt(fuse_req_t req, void* data) {
  static_cast<MountedConnection*>(data)->interrupted(req);
}

void MountedConnection::interrupted(fuse_req_t req) {
  std::optional<CallbackInfo> cancelled;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    for (auto it = fetches_.begin(); it != fetches_.end(); ++it) {
      auto& waiters = it->second->waiters;
      const auto w = std::find_if(waiters.begin(), waiters.end(),
                                  [req](const Waiter& one) { return one.req == req; });
      if (w == waiters.end()) continue;
      found = true;
      waiters.erase(w);
      if (waiters.empty() && !it->second->completing) {
        cancelled = it->second->info;
        fetch_of_.erase(it->second->ino);
        fetches_.erase(it);
      }
      break;
    }
  }
  if (!found) return;
  fuse_reply_err(req, EINTR);
  if (cancelled && t_parking) {
    t_deferred_cancel = std::move(cancelled);
  } else if (cancelled) {
    call(callbacks_.cancel_fetch_data, *cancelled);
  }
}

CfResult<void> MountedConnection::transfer(const RequestKeys& keys, std::uint64_t offset,
                                           std::span<const std::byte> bytes) {
  const Answering life(life_);
  std::shared_ptr<Fetch> fetch;
  {
    std::lock_guard lock(mutex_);
    if (closed_.load() || keys.connection != key_) return os_error(ENOTCONN);
    const auto found = fetches_.find(keys.transfer);
    if (found == fetches_.end()) return os_error(ECANCELED);
    fetch = found->second;
    fetch->active = Clock::now();
  }
  // Bytes past the placeholder's end are not its own.
  const std::uint64_t end =
      std::min<std::uint64_t>(offset + bytes.size(), std::max(fetch->end, offset));
  std::size_t done = 0;
  const std::size_t want = static_cast<std::size_t>(end - std::min(offset, end));
  while (done < want) {
    const ssize_t n = ::pwrite(fetch->fd.get(), bytes.data() + done, want - done,
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      end_fetch(keys.transfer, EIO, false);
      return os_error(error);
    }
    done += static_cast<std::size_t>(n);
  }
  bool whole = false;
  {
    std::lock_guard lock(mutex_);
    if (fetches_.find(keys.transfer) == fetches_.end()) return os_error(ECANCELED);
    if (want > 0) fetch->written.push_back(Range{offset, offset + want});
    Record seen;
    seen.all_present = false;
    seen.ranges = fetch->written;
    seen.size = fetch->end;
    whole = present(seen, fetch->start, fetch->end) && !fetch->completing;
    if (whole) fetch->completing = true;
  }
  if (whole) complete(fetch);
  return {};
}

void MountedConnection::complete(const std::shared_ptr<Fetch>& fetch) {
  // Flushed first, the time put back, and only then called present.
  int error = 0;
  if (::fdatasync(fetch->fd.get()) != 0) error = errno;
  if (error == 0) {
    timespec times[2] = {{0, UTIME_OMIT},
                         {static_cast<time_t>(fetch->mtime_ns / 1'000'000'000),
                          static_cast<long>(fetch->mtime_ns % 1'000'000'000)}};
    (void)::futimens(fetch->fd.get(), times);
    if (CfResult<void> marked = mark_present(fetch->fd.get(), Range{fetch->start, fetch->end});
        !marked) {
      error = marked.error().os_errno != 0 ? marked.error().os_errno : EIO;
    }
  }
  end_fetch(fetch->id, error == 0 ? 0 : EIO, false);
}

void MountedConnection::end_fetch(std::uint64_t id, int error, bool cancel) {
  std::shared_ptr<Fetch> fetch;
  {
    std::lock_guard lock(mutex_);
    const auto found = fetches_.find(id);
    if (found == fetches_.end()) return;
    fetch = found->second;
    fetches_.erase(found);
    if (const auto by = fetch_of_.find(fetch->ino); by != fetch_of_.end() && by->second == id) {
      fetch_of_.erase(by);
    }
    if (error != 0) {
      Failed& failed = failed_[fetch->ino];
      failed = Failed{error, {}, Clock::now()};
      for (const Waiter& w : fetch->waiters) failed.tids.push_back(w.tid);
    } else {
      failed_.erase(fetch->ino);
    }
    if (const auto node = nodes_.node_of(fetch->ino)) shown_.erase(*node);
  }
  // The backing file stays open until the last holder lets the fetch go: a provider thread may
  // still be inside `transfer`, and a descriptor closed under it could be reused by another open
  // and take that write. Bytes written after this point are never marked present.
  parked_settled();
  for (Waiter& waiter : fetch->waiters) waiter.resume(error);
  if (cancel) call(callbacks_.cancel_fetch_data, fetch->info);
}

void MountedConnection::fail(const RequestKeys& keys, std::uint32_t status) {
  const Answering life(life_);
  if (keys.connection != key_) return;
  const int error = errno_for_status(status);
  end_fetch(keys.transfer, error == 0 ? EIO : error, false);
}

void MountedConnection::report_progress(const RequestKeys& keys, std::uint64_t, std::uint64_t) {
  std::lock_guard lock(mutex_);
  if (keys.connection != key_) return;
  if (const auto found = fetches_.find(keys.transfer); found != fetches_.end()) {
    found->second->active = Clock::now();
  }
}

// ----------------------------------------------------------------------------------------------
// Acknowledged changes

void MountedConnection::ask(Op op, const FilterCallback& callback) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_.load()) {
      fuse_reply_err(op.req, EIO);
      return;
    }
    id = next_request_++;
    op.info.keys.transfer = id;
    op.info.keys.request = id;
    op.asked = Clock::now();
    ops_[id] = op;
  }
  const CallbackInfo info = op.info;
  if (!callback) {
    // Nobody to ask: deletes and renames go ahead, dehydration does not.
    acknowledge(info.keys,
                op.kind == OpKind::dehydrate ? kStatusCloudFileAccessDenied : kStatusSuccess,
                op.kind == OpKind::dehydrate);
    return;
  }
  call(callback, info);
}

void MountedConnection::acknowledge(const RequestKeys& keys, std::uint32_t status,
                                    bool dehydration) {
  const Answering life(life_);
  if (keys.connection != key_) return;
  Op op;
  {
    std::lock_guard lock(mutex_);
    const auto found = ops_.find(keys.transfer);
    if (found == ops_.end() || (found->second.kind == OpKind::dehydrate) != dehydration) return;
    op = std::move(found->second);
    ops_.erase(found);
  }
  if (status != kStatusSuccess) {
    const int error = errno_for_status(status);
    fuse_reply_err(op.req, error == 0 ? EACCES : error);
    return;
  }
  perform(op);
}

void MountedConnection::perform(Op& op) {
  if (op.kind == OpKind::dehydrate) {
    Entry e;
    int error = open_node(op.parent, O_PATH, e);
    UniqueFd writable;
    if (error == 0) {
      writable = UniqueFd(::open(proc_path(e.fd.get()).c_str(), O_WRONLY | O_CLOEXEC));
      if (!writable.ok()) error = errno;
    }
    e.fd.reset();
    if (error == 0) {
      CfResult<Outcome> outcome = dehydrate(writable.get(), op.seen);
      if (!outcome) {
        error = outcome.error().os_errno != 0 ? outcome.error().os_errno : EIO;
      } else if (*outcome != Outcome::done) {
        // Opened, changed or read meanwhile: asking again later may succeed.
        error = EBUSY;
      }
    }
    writable.reset();
    stale(op.parent);
    fuse_reply_err(op.req, error);
    if (error == 0) notify(op.parent, std::nullopt);
    return;
  }
  UniqueFd from_dir;
  Entry from;
  int error = open_child(op.parent, op.name, O_PATH, from, &from_dir);
  if (error == 0 && from.st.st_ino != op.ino) error = ESTALE;  // replaced while asking
  if (error == 0 && op.kind != OpKind::rename) {
    if (::unlinkat(from_dir.get(), op.name.c_str(), op.kind == OpKind::rmdir ? AT_REMOVEDIR : 0) !=
        0) {
      error = errno;
    }
  } else if (error == 0) {
    Entry to_dir;
    error = open_node(op.new_parent, O_PATH | O_DIRECTORY, to_dir);
    // An exchange moves the target the other way.
    struct stat target {};
    const bool exchange =
        (op.flags & RENAME_EXCHANGE) != 0 &&
        ::fstatat(to_dir.fd.get(), op.new_name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
    if (error == 0 && ::renameat2(from_dir.get(), op.name.c_str(), to_dir.fd.get(),
                                  op.new_name.c_str(), op.flags) != 0) {
      error = errno;
    }
    if (error == 0) {
      std::lock_guard lock(mutex_);
      nodes_.moved(op.ino, op.new_parent, op.new_name);
      if (exchange) nodes_.moved(target.st_ino, op.parent, op.name);
    }
  }
  stale_ino(op.ino);
  stale(op.parent);
  if (op.kind == OpKind::rename) stale(op.new_parent);
  fuse_reply_err(op.req, error);
  if (error != 0) return;
  call(op.kind == OpKind::rename ? callbacks_.notify_rename_completion
                                 : callbacks_.notify_delete_completion,
       op.info);
}

// ----------------------------------------------------------------------------------------------
// Notices to the kernel

void MountedConnection::changed(std::string_view path_view, bool entry) {
  const Answering life(life_);
  std::string path(path_view);
  if (path == root_) {
    path = ".";
  } else if (path.size() > root_.size() && path.starts_with(root_) && path[root_.size()] == '/') {
    path = path.substr(root_.size() + 1);
  } else if (path.starts_with("/")) {
    return;  // not below this root
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) path = ".";
  std::string parent = ".";
  std::string name;
  if (entry && path != ".") {
    const auto slash = path.rfind('/');
    parent = slash == std::string::npos ? "." : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  const std::string& target = entry && path != "." ? parent : path;
  UniqueFd fd(open_below(root_fd_, target, O_PATH));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return;  // no such folder: nothing cached either
  changed_node(st.st_ino, entry && path != "." ? std::optional(name) : std::nullopt);
}

void MountedConnection::changed_node(ino_t ino, std::optional<std::string> name) {
  std::optional<std::uint64_t> node;
  {
    std::lock_guard lock(mutex_);
    node = nodes_.node_of(ino);
  }
  if (!node) return;
  stale(*node);
  if (t_filter_thread) {
    // The kernel may hold a lock this very request waits under: notify from the ticker.
    std::lock_guard lock(mutex_);
    queued_notices_.emplace_back(*node, std::move(name));
    tick_cv_.notify_all();
    return;
  }
  notify(*node, std::move(name));
}

std::optional<fuse_entry_param> MountedConnection::kept_entry(std::uint64_t parent,
                                                              const std::string& name,
                                                              const dirent& d, int dir_fd) {
  {
    std::lock_guard lock(mutex_);
    const auto known = nodes_.node_of(d.d_ino);
    if (!known || !shown_.contains(*known)) return std::nullopt;
  }
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto known = nodes_.node_of(st.st_ino);
  if (!known) return std::nullopt;
  const auto kept = shown_.find(*known);
  if (kept == shown_.end() || kept->second.st_ino != st.st_ino ||
      kept->second.st_dev != st.st_dev || kept->second.st_ctim.tv_sec != st.st_ctim.tv_sec ||
      kept->second.st_ctim.tv_nsec != st.st_ctim.tv_nsec) {
    return std::nullopt;
  }
  fuse_entry_param param{};
  param.attr = kept->second;
  param.attr_timeout = kCacheSeconds;
  param.entry_timeout = kCacheSeconds;
  param.ino = nodes_.lookup(parent, name, st.st_ino);
  return param;
}

// The kernel marks a file's access time stale after every read it sends, and asks for the
// file's attributes again at its next stat: one request per file when a tree is walked a second
// time. Dropping the folder's cached listing after such reads lets the next listing bring the
// attributes of all its files in a few replies instead. It is dropped once its files had enough
// reads to be worth listing again (one per 32 entries: a reply carries some 30), so reading one
// note of a large folder does not cost the whole folder's listing.
void MountedConnection::relist_after_read(std::uint64_t node) {
  std::lock_guard lock(mutex_);
  const auto parent = nodes_.parent(node);
  if (!parent) return;
  const auto listed = listed_.find(*parent);
  if (listed == listed_.end() || ++listed->second.reads * 32 < listed->second.entries) return;
  listed_.erase(listed);
  // From the ticker, as every notice sent while the kernel may be waiting on this thread.
  queued_notices_.emplace_back(*parent, std::nullopt);
  tick_cv_.notify_all();
}

void MountedConnection::notify(std::uint64_t node, std::optional<std::string> name) {
  if (closed_.load() || session_ == nullptr) return;
  if (name) {
    (void)fuse_lowlevel_notify_inval_entry(session_, node, name->c_str(), name->size());
  }
  (void)fuse_lowlevel_notify_inval_inode(session_, node, 0, 0);
}

// ----------------------------------------------------------------------------------------------
// Timeouts and readers that went away

void MountedConnection::tick() {
  const auto now = Clock::now();
  std::vector<std::uint64_t> timed_out;
  std::vector<Waiter> gone;
  std::vector<CallbackInfo> cancelled;
  std::vector<Op> unanswered;
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> notices;
  std::vector<std::pair<fuse_req_t, std::uint32_t>> watched;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, fetch] : fetches_) {
      if (!fetch->completing && now - fetch->active > options_.request_timeout) {
        timed_out.push_back(id);
      }
      for (const Waiter& w : fetch->waiters) watched.emplace_back(w.req, w.tid);
    }
    for (auto it = ops_.begin(); it != ops_.end();) {
      if (now - it->second.asked > options_.ack_timeout) {
        unanswered.push_back(std::move(it->second));
        it = ops_.erase(it);
      } else {
        ++it;
      }
    }
    notices.swap(queued_notices_);
    for (auto it = failed_.begin(); it != failed_.end();) {
      it = now - it->second.at > std::chrono::seconds(2) ? failed_.erase(it) : std::next(it);
    }
  }
  for (const auto& [node, name] : notices) notify(node, name);
  for (const std::uint64_t id : timed_out) end_fetch(id, ETIMEDOUT, true);
  for (Op& op : unanswered) fuse_reply_err(op.req, ETIMEDOUT);
  // A reader killed while its read-ahead waits sends no interrupt: its thread is gone.
  std::vector<fuse_req_t> dead;
  for (const auto& [req, tid] : watched) {
    if (!thread_alive(tid)) dead.push_back(req);
  }
  if (!dead.empty()) parked_settled();
  for (fuse_req_t req : dead) interrupted(req);
}

void MountedConnection::tick_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    tick_cv_.wait_for(lock, std::chrono::milliseconds(250));
    if (stopping_) break;
    lock.unlock();
    tick();
    lock.lock();
  }
}

// ----------------------------------------------------------------------------------------------
// Life

const fuse_lowlevel_ops& MountedConnection::operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = [](void*, fuse_conn_info* conn) {
      const auto want = [conn](unsigned cap) {
        if ((conn->capable & cap) != 0) conn->want |= cap;
      };
      want(FUSE_CAP_ASYNC_READ);
      want(FUSE_CAP_SPLICE_WRITE);
      want(FUSE_CAP_SPLICE_MOVE);
      want(FUSE_CAP_READDIRPLUS);
      want(FUSE_CAP_PARALLEL_DIROPS);
      want(FUSE_CAP_CACHE_SYMLINKS);
      want(FUSE_CAP_EXPLICIT_INVAL_DATA);
      conn->want &= ~(FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_AUTO_INVAL_DATA |
                      FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_ATOMIC_O_TRUNC);
    };
    o.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
      FilterThread mark;
      of(req).do_lookup(req, parent, name);
    };
    o.forget = [](fuse_req_t req, fuse_ino_t node, std::uint64_t n) {
      of(req).do_forget(node, n);
      fuse_reply_none(req);
    };
    o.forget_multi = [](fuse_req_t req, std::size_t count, fuse_forget_data* list) {
      for (std::size_t i = 0; i < count; ++i) of(req).do_forget(list[i].ino, list[i].nlookup);
      fuse_reply_none(req);
    };
    o.getattr = [](fuse_req_t req, fuse_ino_t node, fuse_file_info*) {
      FilterThread mark;
      of(req).do_getattr(req, node);
    };
    o.setattr = [](fuse_req_t req, fuse_ino_t node, struct stat* attr, int to_set,
                   fuse_file_info*) {
      FilterThread mark;
      of(req).do_setattr(req, node, *attr, to_set);
    };
    o.readlink = [](fuse_req_t req, fuse_ino_t node) {
      FilterThread mark;
      of(req).do_readlink(req, node);
    };
    o.mknod = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t dev) {
      FilterThread mark;
      of(req).do_mknod(req, parent, name, mode, dev);
    };
    o.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
      FilterThread mark;
      of(req).do_mkdir(req, parent, name, mode);
    };
    o.unlink = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
      FilterThread mark;
      of(req).do_remove(req, parent, name, false);
    };
    o.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
      FilterThread mark;
      of(req).do_remove(req, parent, name, true);
    };
    o.symlink = [](fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
      FilterThread mark;
      of(req).do_symlink(req, link, parent, name);
    };
    o.rename = [](fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                  const char* new_name, unsigned flags) {
      FilterThread mark;
      of(req).do_rename(req, parent, name, new_parent, new_name, flags);
    };
    o.link = [](fuse_req_t req, fuse_ino_t node, fuse_ino_t parent, const char* name) {
      FilterThread mark;
      of(req).do_link(req, node, parent, name);
    };
    // Declining open and opendir puts the kernel in its no-open mode: no request per open or
    // close, and pages and listings kept across opens.
    o.open = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, ENOSYS); };
    o.opendir = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, ENOSYS); };
    o.read = [](fuse_req_t req, fuse_ino_t node, std::size_t size, off_t off, fuse_file_info*) {
      FilterThread mark;
      of(req).do_read(req, node, size, off);
    };
    o.write = [](fuse_req_t req, fuse_ino_t node, const char* buf, std::size_t size, off_t off,
                 fuse_file_info*) {
      FilterThread mark;
      of(req).do_write(req, node, std::string(buf, size), off);
    };
    o.fsync = [](fuse_req_t req, fuse_ino_t node, int datasync, fuse_file_info*) {
      FilterThread mark;
      of(req).do_fsync(req, node, datasync);
    };
    o.readdir = [](fuse_req_t req, fuse_ino_t node, std::size_t size, off_t off, fuse_file_info*) {
      FilterThread mark;
      of(req).do_readdir(req, node, size, off, false);
    };
    o.readdirplus = [](fuse_req_t req, fuse_ino_t node, std::size_t size, off_t off,
                       fuse_file_info*) {
      FilterThread mark;
      of(req).do_readdir(req, node, size, off, true);
    };
    o.statfs = [](fuse_req_t req, fuse_ino_t) {
      FilterThread mark;
      of(req).do_statfs(req);
    };
    o.setxattr = [](fuse_req_t req, fuse_ino_t node, const char* name, const char* value,
                    std::size_t size, int flags) {
      FilterThread mark;
      of(req).do_setxattr(req, node, name, std::string(value, size), flags);
    };
    o.getxattr = [](fuse_req_t req, fuse_ino_t node, const char* name, std::size_t size) {
      FilterThread mark;
      of(req).do_getxattr(req, node, name, size);
    };
    o.listxattr = [](fuse_req_t req, fuse_ino_t node, std::size_t size) {
      FilterThread mark;
      of(req).do_listxattr(req, node, size);
    };
    o.removexattr = [](fuse_req_t req, fuse_ino_t node, const char* name) {
      FilterThread mark;
      of(req).do_removexattr(req, node, name);
    };
    return o;
  }();
  return ops;
}

void MountedConnection::start() {
  if (!options_.mount) {
    why_ = "the connection was asked not to mount";
    return;
  }
  if (::access("/dev/fuse", F_OK) != 0) {
    why_ = "this system has no /dev/fuse";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = "/dev/fuse is not open to this user";
    return;
  }
  // The ticker first: a thread that cannot start leaves the root unmounted, never the process
  // ended.
  try {
    ticker_ = std::thread([this] { tick_loop(); });
  } catch (const std::system_error&) {
    why_ = "the filter's threads could not start";
    return;
  }
  const auto attempt = [this](bool allow_other) -> fuse_session* {
    const char* base = "fsname=tesselgrove,subtype=tesselgrove,default_permissions";
    std::string options = base;
    if (allow_other) options += ",allow_other";
    char program[] = "tesselgrove";
    char dash_o[] = "-o";
    std::vector<char> opts(options.begin(), options.end());
    opts.push_back('\0');
    char* argv[] = {program, dash_o, opts.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse_session* session = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), this);
    fuse_opt_free_args(&args);  // the parser may have copied them
    if (session == nullptr) return nullptr;
    if (fuse_session_mount(session, root_.c_str()) != 0) {
      fuse_session_destroy(session);
      return nullptr;
    }
    return session;
  };
  session_ = attempt(true);
  // Without `user_allow_other` an unprivileged mount serves its own user only.
  if (session_ == nullptr && ::geteuid() != 0) session_ = attempt(false);
  if (session_ == nullptr) {
    why_ = "the mount was refused (the standard error says why)";
    return;
  }
  fuse_connection_ = fuse_connection_of(root_);
  try {
    loop_ = std::thread([session = session_, state = loop_state_] {
      fuse_loop_config* config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_clone_fd(config, 0);
      fuse_loop_cfg_set_idle_threads(config, 4);
      fuse_loop_cfg_set_max_threads(config, 16);
      (void)fuse_session_loop_mt(session, config);
      fuse_loop_cfg_destroy(config);
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->done_cv.notify_all();
    });
  } catch (const std::system_error&) {
    // Nothing serves the mount: take it away again before any program waits on it.
    detach_mount(root_);
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
    session_ = nullptr;
    why_ = "the filter's threads could not start";
  }
}

void MountedConnection::disconnect() noexcept {
  if (closed_.exchange(true)) return;
  std::map<std::uint64_t, std::shared_ptr<Fetch>> fetches;
  std::map<std::uint64_t, Op> ops;
  {
    std::lock_guard lock(mutex_);
    fetches.swap(fetches_);
    ops.swap(ops_);
    fetch_of_.clear();
    stopping_ = true;
    tick_cv_.notify_all();
  }
  parked_settled();
  for (auto& [id, fetch] : fetches) {
    for (Waiter& waiter : fetch->waiters) fuse_reply_err(waiter.req, EIO);
  }
  for (auto& [id, op] : ops) fuse_reply_err(op.req, EIO);
  const bool own_thread = t_filter_thread;
  if (ticker_.joinable()) {
    if (ticker_.get_id() == std::this_thread::get_id()) {
      ticker_.detach();
    } else {
      ticker_.join();
    }
  }
  if (session_ != nullptr) {
    // Detached lazily: programs that still hold files keep them until they let go, and their
    // last requests (the kernel's retry of a failed read among them) are still answered. The
    // kernel ends the connection when the last one goes, and the loop with it.
    detach_mount(root_);
    bool ended = false;
    { ended = wait_loop(std::chrono::seconds(2)); }
    if (!ended) {
      // Still held after that: end the connection (those programs get errors from here on).
      fuse_session_exit(session_);
      if (fuse_connection_) (void)abort_fuse_connection(*fuse_connection_);
      if (!own_thread) {
        ended = wait_loop(std::chrono::seconds(10));
      }
    }
    if (ended && !own_thread) {
      loop_.join();
      // An answer still on its way from the provider's thread finishes with the session.
      const std::unique_lock life(life_);
      // The connection has ended, so this only closes the device (the mount is gone).
      fuse_session_unmount(session_);
      fuse_session_destroy(session_);
      session_ = nullptr;
      callbacks_ = {};
    } else {
      // The loop cannot be stopped from here: leave it (and what it uses) rather than hang.
      loop_.detach();
      leaked_ = true;
    }
  }
  lock_.reset();
}

}  // namespace

std::shared_ptr<FilterConnection> make_filter(std::string root, int root_fd, ino_t root_ino,
                                              SyncRoots::Connection lock, FilterCallbacks callbacks,
                                              const FilterOptions& options) {
  auto connection = std::make_shared<MountedConnection>(
      std::move(root), root_fd, root_ino, std::move(lock), std::move(callbacks), options);
  connection->start();
  return connection;
}

}  // namespace tg::cloudfiles::detail
