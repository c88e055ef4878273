// The mounted filter's life: the FUSE operation table, mounting over the root, and
// disconnecting (waiters failed, the mount detached, the session ended or left behind).

#include "cloudfiles/fuse_filter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "cloudfiles/fuse_connection.h"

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

std::optional<unsigned> fuse_connection_of(const std::string& root) {
  std::ifstream in("/proc/self/mountinfo");
  std::optional<unsigned> found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, source_root, point;
    fields >> id >> parent >> devno >> source_root >> point;
    if (unescaped_mount_point(point) != root) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    if (type != "fuse.tesselgrove") continue;
    const auto colon = devno.find(':');
    if (colon == std::string::npos) continue;
    found = static_cast<unsigned>(std::strtoul(devno.c_str() + colon + 1, nullptr, 10));
  }
  return found;
}

std::string unescaped_mount_point(std::string_view point) {
  std::string out;
  for (std::size_t i = 0; i < point.size(); ++i) {
    const auto octal = [&](std::size_t at) { return point[at] >= '0' && point[at] <= '7'; };
    if (point[i] == '\\' && i + 3 < point.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 +
                                      (point[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(point[i]);
    }
  }
  return out;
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

namespace {

// True when /etc/fuse.conf lets users mount for others (`user_allow_other` on a line of its
// own, comments aside).
bool users_may_allow_others() {
  std::ifstream in("/etc/fuse.conf");
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word;
    if (words >> word && word == "user_allow_other") return true;
  }
  return false;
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

// A read is answered by splicing its bytes through a pipe, which a program may grow up to the
// system's pipe-max-size (1 MiB unless changed) only; libfuse wants the answer and three pages
// to spare in it. A larger answer is copied into memory allocated for it instead: a copy more,
// and on machines that shadow page tables a fault per page (some 5 ms per MiB). So the kernel
// is asked to send requests whose answers fit.
unsigned largest_spliced_reply() {
  const auto page = static_cast<unsigned>(::sysconf(_SC_PAGESIZE));
  unsigned long pipe_max = 1u << 20;
  if (std::ifstream in("/proc/sys/fs/pipe-max-size"); in) in >> pipe_max;
  const unsigned long pages = std::min<unsigned long>(pipe_max / page, 1u << 16);
  return static_cast<unsigned>(pages > 36 ? (pages - 4) * page : 32 * page);
}

}  // namespace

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
      // Access lists are the backing file's attributes; with this the kernel enforces them
      // beside the mode and keeps each file's list, so `ls -l` asks for it once, not every time.
      want(FUSE_CAP_POSIX_ACL);
      conn->want &= ~(FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_AUTO_INVAL_DATA |
                      FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_ATOMIC_O_TRUNC);
      // The kernel asks for no more than this at once, reads included.
      conn->max_write = std::min<unsigned>(conn->max_write, largest_spliced_reply());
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
  // Without `user_allow_other` an unprivileged mount serves its own user only; fusermount3
  // would refuse the option with a line on the standard error at every connect, so it is
  // asked for only where it is allowed.
  const bool others = ::geteuid() == 0 || users_may_allow_others();
  session_ = attempt(others);
  if (session_ == nullptr && others && ::geteuid() != 0) session_ = attempt(false);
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

std::shared_ptr<FilterConnection> make_filter(std::string root, int root_fd, ino_t root_ino,
                                              SyncRoots::Connection lock, FilterCallbacks callbacks,
                                              const FilterOptions& options) {
  auto connection = std::make_shared<MountedConnection>(
      std::move(root), root_fd, root_ino, std::move(lock), std::move(callbacks), options);
  connection->start();
  return connection;
}

}  // namespace tg::cloudfiles::detail
