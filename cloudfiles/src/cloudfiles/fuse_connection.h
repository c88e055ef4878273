#pragma once

// The mounted filter's inside, shared by its parts: the connection class and what its requests
// park on. Only the filter's own files include this; everything else sees `filter.h`.
//
//   fuse_entries.cpp   backing entries, names and attributes (lookup, setattr, listing, ...)
//   fuse_data.cpp      reads, writes and flushes of a file's bytes
//   fuse_xattrs.cpp    extended attributes and the pin
//   fuse_fetches.cpp   fetch waiting, acknowledged changes, timeouts
//   fuse_notices.cpp   change notices to the kernel
//   fuse_filter.cpp    mount life: the operation table, mounting and disconnecting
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

#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "cloudfiles/filter.h"
#include "cloudfiles/fuse_nodes.h"
#include "cloudfiles/process_info.h"
#include "cloudfiles/record.h"
#include "cloudfiles/sync_roots.h"

namespace tg::cloudfiles::detail {

using Clock = std::chrono::steady_clock;

// Entries and attributes stay true until the filter says otherwise.
inline constexpr double kCacheSeconds = 24 * 3600.0;
inline constexpr std::string_view kLayerPrefix = "user.tg.";

// Set on the filter's own threads, where waiting for the kernel could wait for ourselves.
inline thread_local bool t_filter_thread = false;

struct FilterThread {
  FilterThread() { t_filter_thread = true; }
};

// How deep this thread is in answers to the filter (an answer may lead to a callback that
// answers again): only the outermost holds the connection's life lock, so a disconnect waiting
// for it never stops an inner one.
inline thread_local int t_answering = 0;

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

using UniqueFd = tg::UniqueFd;

// The /proc name of a descriptor, to reopen an O_PATH one for reading or writing.
std::string proc_path(int fd);
// Opens `path` (names below the folder `dir`, possibly longer than one call resolves) without
// following any link on the way; a final link is opened as itself with O_PATH.
int open_below(int dir, const std::string& path, int flags);
// The first byte the record does not call present (its size when all are).
std::uint64_t first_absent(const Record& record);
// True when every byte of [start, end) is present by the record.
bool present(const Record& record, std::uint64_t start, std::uint64_t end);
// The attributes programs see: the recorded mode and logical size of a placeholder.
struct stat shown(struct stat st, const std::optional<Record>& record);
// The placeholder record of a file or folder, if it has one.
std::optional<Record> record_of(int fd, const struct stat& st);

class MountedConnection;

// A request parked until a fetch ends: `resume(0)` runs its operation again, `resume(e)`
// answers it with the error e. A read may be resumed as soon as the bytes are whole (answered
// from the copy kept while they are flushed); anything else waits for the flush.
struct Waiter {
  fuse_req_t req = nullptr;
  std::uint32_t tid = 0;
  std::function<void(int)> resume;
  bool read = false;
};

// A copy of a fetch's bytes [start, end), taken as they are written, to answer readers while
// the flush runs. It lives in a memory file of its own: the kernel copies into it without a
// page of this process being touched (a first touch of fresh memory costs more than the copy
// on machines that shadow page tables), and readers are answered by splicing from it. Counts
// itself in the connection's total while it lives.
class KeptBytes {
 public:
  // Nothing (and nothing counted) when `size` is 0, over either cap, or no memory file is had.
  static std::shared_ptr<KeptBytes> make(std::uint64_t size, const FilterOptions& options,
                                         const std::shared_ptr<std::atomic<std::uint64_t>>& total);
  KeptBytes(UniqueFd fd, std::uint64_t size, std::shared_ptr<std::atomic<std::uint64_t>> total)
      : fd_(std::move(fd)), size_(size), total_(std::move(total)) {}
  ~KeptBytes() { total_->fetch_sub(size_); }
  KeptBytes(const KeptBytes&) = delete;
  KeptBytes& operator=(const KeptBytes&) = delete;
  // Copies `bytes` to `at` of the copy; false when memory ran out.
  [[nodiscard]] bool write(std::uint64_t at, std::span<const std::byte> bytes) const;
  int fd() const noexcept { return fd_.get(); }
  std::uint64_t size() const noexcept { return size_; }

 private:
  UniqueFd fd_;
  std::uint64_t size_;
  std::shared_ptr<std::atomic<std::uint64_t>> total_;
};

struct Fetch {
  std::uint64_t id = 0;
  ino_t ino = 0;
  UniqueFd fd;  // the backing file, open for writing
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // True when the backing file ends at `end`: no byte of it lies past the fetched range (one a
  // person appended while nothing served the file would).
  bool ends_file = true;
  std::int64_t mtime_ns = 0;  // put back once the bytes are written
  std::vector<Range> written;
  Clock::time_point active;
  std::vector<Waiter> waiters;
  bool announced = false;
  bool completing = false;
  CallbackInfo info;
  // The bytes as written (none when over the caps, or once a copy into it failed), and how many
  // transfers are copying into it now: it answers readers only once none can touch it again.
  std::shared_ptr<KeptBytes> kept;
  int copying = 0;
  // Set while the flush runs and every byte is in `kept`: reads are answered from it.
  bool serving = false;
  // Set when the flush or the mark failed: every request that would wait gets this at once.
  int flush_failed = 0;
  // The threads answered from `kept`, and those waiting that were told the flush failed.
  std::vector<std::uint32_t> served;
  std::vector<std::uint32_t> told;
};

// `replace`: a rename onto an existing entry, which deletes that entry: asked about as a delete
// of it first, then as the rename.
enum class OpKind { unlink, rmdir, rename, replace, dehydrate };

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
  // A rename onto an existing entry: that entry's (while the delete is asked: the rename's).
  std::optional<CallbackInfo> other;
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
  void changed_entry(std::string_view path) override { changed(path, Change::entry); }
  void changed_file(std::string_view path) override { changed(path, Change::file); }
  void changed_attributes(std::string_view path) override { changed(path, Change::attributes); }
  void changed_entry_in(std::uint64_t folder_ino, std::string_view name) override {
    const Answering life(life_);
    changed_node(static_cast<ino_t>(folder_ino), std::string(name), true);
  }
  void changed_file_ino(std::uint64_t file_ino) override {
    const Answering life(life_);
    changed_node(static_cast<ino_t>(file_ino), std::nullopt, true);
  }
  void changed_attributes_ino(std::uint64_t file_ino) override {
    const Answering life(life_);
    changed_node(static_cast<ino_t>(file_ino), std::nullopt, false);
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
  // The record of a file or folder (`record_of`), after taking in an edit made to a placeholder
  // while no filter served it (`take_outside_edit`).
  std::optional<Record> record_for(int fd, const struct stat& st);
  fuse_entry_param entry_param(std::uint64_t parent, const std::string& name, const Entry& e);
  fuse_entry_param entry_param(std::uint64_t parent, const std::string& name, const struct stat& st,
                               const std::optional<Record>& record);
  std::optional<fuse_entry_param> entry_by_name(std::uint64_t parent, const std::string& name,
                                                int dir_fd);
  // False once the kernel answered that it cannot list a file's attributes by its name.
  std::atomic<bool> by_name_{true};

  // --- requests
  void do_lookup(fuse_req_t req, std::uint64_t parent, const char* name);
  void do_forget(std::uint64_t node, std::uint64_t count);
  void do_getattr(fuse_req_t req, std::uint64_t node);
  void do_setattr(fuse_req_t req, std::uint64_t node, struct stat attr, int to_set);
  void do_readlink(fuse_req_t req, std::uint64_t node);
  void do_mknod(fuse_req_t req, std::uint64_t parent, const char* name, mode_t mode, dev_t dev);
  void do_mkdir(fuse_req_t req, std::uint64_t parent, const char* name, mode_t mode);
  void do_symlink(fuse_req_t req, const char* link, std::uint64_t parent, const char* name);
  void make_entry(fuse_req_t req, std::uint64_t parent, const char* name,
                  const std::function<int(int dir_fd)>& make);
  void do_link(fuse_req_t req, std::uint64_t node, std::uint64_t parent, const char* name);
  void do_remove(fuse_req_t req, std::uint64_t parent, const char* name, bool folder);
  void do_rename(fuse_req_t req, std::uint64_t parent, const char* name, std::uint64_t new_parent,
                 const char* new_name, unsigned flags);
  void do_read(fuse_req_t req, std::uint64_t node, std::size_t size, off_t off);
  void do_write(fuse_req_t req, std::uint64_t node, std::string data, off_t off);
  // Tells `notify_write` that a program changed the bytes of `e`.
  void written(const Entry& e);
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
                      std::function<void(int)> resume, bool read = false);
  // Parks `req` on the file's open fetch, if it has one (none is started): true when parked.
  bool join_open_fetch(fuse_req_t req, ino_t ino, std::function<void(int)> resume);
  // With `park` and `lock` held: parks `waiter` on the open fetch of `ino` (letting both go),
  // or, where that fetch's flush failed and `answer_failure`, answers it with the failure. False
  // (both still held) when there is no such fetch or it was not answered.
  bool park_on_open_fetch(ino_t ino, Waiter& waiter, std::unique_lock<std::mutex>& park,
                          std::unique_lock<std::mutex>& lock, bool answer_failure);
  static void on_interrupt(fuse_req_t req, void* data);
  // Sets the interrupt handler of a request just parked, then lets `park` go.
  void set_interrupt(fuse_req_t req, std::unique_lock<std::mutex>& park);
  void interrupted(fuse_req_t req);
  void complete(const std::shared_ptr<Fetch>& fetch);
  // Answers a read of `node` from the copy of its fetch's bytes while that fetch is flushed (or
  // with the flush's failure); false when there is no such fetch or the read is not in it.
  bool answer_kept(fuse_req_t req, std::uint64_t node, std::size_t size, off_t off);
  // After a failed flush whose bytes readers were answered from: those waiting meet the
  // failure, and the kernel lets go of the bytes it was handed.
  void take_back_served(const std::shared_ptr<Fetch>& fetch, int error);
  // Takes back what a fetch that ended without its bytes wrote (see fuse_fetches.cpp).
  void undo_partial(const Fetch& fetch);
  // Ends a fetch: answers its waiters with `error` and tells the provider when `cancel`.
  void end_fetch(std::uint64_t id, int error, bool cancel);
  void call(const FilterCallback& callback, const CallbackInfo& info);

  // --- acknowledged changes
  void ask(Op op, const FilterCallback& callback);
  void acknowledge(const RequestKeys& keys, std::uint32_t status, bool dehydration);
  void perform(Op& op);

  enum class Change { entry, file, attributes };
  void changed(std::string_view path, Change change);
  // The kernel forgets what it cached of the backing inode `ino` (and of its entry `name`).
  // `pages`: its cached bytes too, not only its attributes.
  void changed_node(ino_t ino, std::optional<std::string> name, bool pages);
  // Forgets the attributes kept for a node (or the node of a backing inode).
  void stale(std::uint64_t node) {
    std::lock_guard lock(mutex_);
    shown_.erase(node);
    ++changes_;
  }
  void stale_ino(ino_t ino) {
    std::lock_guard lock(mutex_);
    if (const auto node = nodes_.node_of(ino)) shown_.erase(*node);
    ++changes_;
  }
  // Tells the kernel; the pages of a file with an open fetch are left for when it ends (see
  // `pages_after_fetch_`).
  void notify(std::uint64_t node, std::optional<std::string> name, bool pages);
  void relist_after_read(std::uint64_t node);
  // At the first read of a file in a listed folder, hands the kernel the bytes of the folder's
  // other small present files, so that a program reading them all is answered from the page
  // cache rather than by one round trip each.
  void fill_folder(std::uint64_t node);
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
  struct Notice {
    std::uint64_t node = 0;
    std::optional<std::string> name;  // the entry of a folder, or none
    bool pages = true;
  };
  std::vector<Notice> queued_notices_;
  // Files whose cached pages must go once their open fetch ends. The kernel keeps the pages a
  // parked read asked for locked until that read is answered, so dropping them meanwhile would
  // wait for the fetch: from the provider's thread, for as long as the provider takes (and a
  // thread waiting there cannot be killed); from the ticker, stopping timeouts. The attributes
  // go at once; the pages after the fetch, from the ticker.
  std::set<ino_t> pages_after_fetch_;
  // A failed fetch's readers, for a moment: the kernel retries a failed read-ahead with a read
  // of its own, which must meet the same failure rather than ask the provider again. Readers
  // answered from the copy of a fetch whose flush then failed meet it at every read meanwhile:
  // they hold bytes that were never stored, and must learn that rather than read on.
  struct Failed {
    int error = 0;
    std::vector<std::uint32_t> tids;
    std::vector<std::uint32_t> served;
    Clock::time_point at;
  };
  std::map<ino_t, Failed> failed_;
  // The bytes all fetches keep in memory together (see `KeptBytes`).
  const std::shared_ptr<std::atomic<std::uint64_t>> kept_total_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // The attributes last shown for each node, answered again while nothing changed them: the
  // kernel asks after every first read of a file (its access time went stale).
  std::unordered_map<std::uint64_t, struct stat> shown_;
  // Folders whose listing the kernel has fetched since the filter last dropped it, with the
  // entries listed and the reads of their files since (see `relist_after_read`).
  struct Listed {
    std::size_t entries = 0;
    std::size_t reads = 0;
    bool filled = false;  // its small files were handed to the kernel (see `fill_folder`)
  };
  // Counts the changes `stale` saw, so that bytes handed to the kernel while one was made are
  // taken back.
  std::uint64_t changes_ = 0;
  // Nodes whose bytes the kernel read, wrote or was handed: only the others can have no pages
  // in its cache (a page written through a shared mapping and not yet sent among them), so only
  // those are ever handed bytes.
  std::unordered_set<std::uint64_t> touched_;
  void touch(std::uint64_t node) {
    std::lock_guard lock(mutex_);
    touched_.insert(node);
  }
  std::unordered_map<std::uint64_t, Listed> listed_;

  fuse_session* session_ = nullptr;
  std::optional<unsigned> fuse_connection_;
  std::atomic<bool> read_ahead_raised_{false};
  // A larger read-ahead window lets reads arrive in requests of up to a megabyte rather than
  // 128 KiB ones. The kernel takes the window down to 128 KiB again when it reads the answer to its
  // first request (INIT), so it is raised at the first request after that one. Only root may set
  // it; elsewhere the kernel's default stands.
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

}  // namespace tg::cloudfiles::detail
