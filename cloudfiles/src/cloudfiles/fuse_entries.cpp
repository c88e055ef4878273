// The mounted filter's entries and attributes: the backing entry behind each node, and the
// requests that name, make, list, remove or rename entries or change their attributes.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "base/long_paths.h"
#include "cloudfiles/fuse_connection.h"
#include "cloudfiles/placeholder.h"

namespace tg::cloudfiles::detail {
namespace {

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

}  // namespace

std::string proc_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

int open_below(int dir, const std::string& path, int flags) {
  return base::open_in_stretches(dir, path, flags, open_within);
}

// The attributes programs see: the recorded mode and logical size of a placeholder (or the
// file's own size where bytes were appended past it while some are still absent). A placeholder
// still in sync shows its last write as its last change: the layer's own work on it (fetching
// its bytes, marking them, dropping them) changes nothing a program could tell, and an archiver
// that compares the change time before and after reading would otherwise call the file changed
// under it. Once someone writes to it, the stamp no longer holds and the real change time shows.
struct stat shown(struct stat st, const std::optional<Record>& record) {
  if (record) {
    st.st_mode = (st.st_mode & S_IFMT) | (record->shown_mode & 07777);
    if (S_ISREG(st.st_mode)) {
      const auto logical = static_cast<off_t>(record->size);
      const Stamp now{
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
      if (record->in_sync && *record->in_sync == now) st.st_ctim = st.st_mtim;
      st.st_size = record->all_present ? logical : std::max(logical, st.st_size);
    }
  }
  return st;
}

std::optional<Record> record_of(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
  CfResult<Record> record = read_record(fd);
  if (!record) return std::nullopt;
  return std::move(record.value());
}

std::optional<Record> MountedConnection::record_for(int fd, const struct stat& st) {
  std::optional<Record> record = record_of(fd, st);
  if (!record || record->all_present || !record->in_sync || !S_ISREG(st.st_mode) ||
      record->in_sync->size == static_cast<std::uint64_t>(st.st_size)) {
    return record;
  }
  {
    // A fetch writes the file (and puts its time back when done): its changes are not edits.
    std::lock_guard lock(mutex_);
    if (fetch_of_.contains(st.st_ino)) return record;
  }
  CfResult<bool> taken = take_outside_edit(fd, st);
  if (!taken || !*taken) return record;
  return record_of(fd, st);
}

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
  if (!fd.valid()) return errno == ENOENT ? ESTALE : errno;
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
  if (!fd.valid()) return errno;
  if (::fstat(fd.get(), &out.st) != 0) return errno;
  out.fd = std::move(fd);
  if (parent_fd != nullptr) *parent_fd = std::move(dir.fd);
  return 0;
}

fuse_entry_param MountedConnection::entry_param(std::uint64_t parent, const std::string& name,
                                                const Entry& e) {
  return entry_param(parent, name, e.st, record_for(e.fd.get(), e.st));
}

fuse_entry_param MountedConnection::entry_param(std::uint64_t parent, const std::string& name,
                                                const struct stat& st,
                                                const std::optional<Record>& record) {
  fuse_entry_param param{};
  param.attr = shown(st, record);
  param.attr_timeout = kCacheSeconds;
  param.entry_timeout = kCacheSeconds;
  std::lock_guard lock(mutex_);
  param.ino = nodes_.lookup(parent, name, st.st_ino);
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
    touched_.erase(node);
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
  const struct stat st = shown(e.st, record_for(e.fd.get(), e.st));
  {
    std::lock_guard lock(mutex_);
    if (nodes_.ino(node)) shown_[node] = st;
  }
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void MountedConnection::do_setattr(fuse_req_t req, std::uint64_t node, struct stat attr,
                                   int to_set) {
  touch(node);
  stale(node);
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  const std::string proc = proc_path(e.fd.get());
  std::optional<Record> record = record_for(e.fd.get(), e.st);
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
    if (!writable.valid() || ::ftruncate(writable.get(), attr.st_size) != 0) {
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
    written(e);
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
  const struct stat st = shown(after.st, record_for(after.fd.get(), after.st));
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

// Makes the entry `name` in the folder `parent` with `make` (given the folder's descriptor;
// answers an errno) and answers with the new entry.
void MountedConnection::make_entry(fuse_req_t req, std::uint64_t parent, const char* name,
                                   const std::function<int(int dir_fd)>& make) {
  Entry dir;
  if (const int error = open_node(parent, O_PATH | O_DIRECTORY, dir)) {
    fuse_reply_err(req, error);
    return;
  }
  if (const int error = make(dir.fd.get())) {
    fuse_reply_err(req, error);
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

void MountedConnection::do_mknod(fuse_req_t req, std::uint64_t parent, const char* name,
                                 mode_t mode, dev_t dev) {
  make_entry(req, parent, name,
             [&](int dir_fd) { return ::mknodat(dir_fd, name, mode, dev) == 0 ? 0 : errno; });
}

void MountedConnection::do_mkdir(fuse_req_t req, std::uint64_t parent, const char* name,
                                 mode_t mode) {
  make_entry(req, parent, name,
             [&](int dir_fd) { return ::mkdirat(dir_fd, name, mode) == 0 ? 0 : errno; });
}

void MountedConnection::do_symlink(fuse_req_t req, const char* link, std::uint64_t parent,
                                   const char* name) {
  make_entry(req, parent, name,
             [&](int dir_fd) { return ::symlinkat(link, dir_fd, name) == 0 ? 0 : errno; });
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
  Entry target;
  if ((flags & (RENAME_NOREPLACE | RENAME_EXCHANGE)) == 0 &&
      open_child(new_parent, new_name, O_PATH, target) == 0 && target.st.st_ino != e.st.st_ino) {
    // Replacing an entry deletes it: the provider is asked about that delete first, so a rename
    // never takes away what a delete could not.
    op.kind = OpKind::replace;
    op.other = std::move(op.info);
    op.info =
        info_for(req, join_below(*to, new_name), target, record_of(target.fd.get(), target.st));
    ask(std::move(op), callbacks_.notify_delete);
    return;
  }
  ask(std::move(op), callbacks_.notify_rename);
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
  // Kept per thread: a listing's buffer is as large as the kernel asks (tens of KiB), and a fresh
  // one each time costs more than filling it.
  thread_local std::vector<char> buffer;
  if (buffer.size() < size) buffer.resize(size);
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
    } else if (std::optional<fuse_entry_param> read = entry_by_name(node, name, dir_fd)) {
      need = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.c_str(), &*read,
                                    d->d_off);
      if (need > size - used) do_forget(read->ino, 1);  // not sent: the kernel never saw it
    } else {
      Entry child;
      // A plain file opened for reading gives its record in one call (an O_PATH descriptor
      // needs its /proc name); non-blocking, so a lease or a FIFO never holds the listing.
      UniqueFd fd;
      if (d->d_type == DT_REG) {
        fd = UniqueFd(::openat(dir_fd, name.c_str(),
                               O_RDONLY | O_NONBLOCK | O_NOATIME | O_NOFOLLOW | O_CLOEXEC));
      }
      if (!fd.valid())
        fd = UniqueFd(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid() || ::fstat(fd.get(), &child.st) != 0) continue;  // gone meanwhile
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
// An entry's attributes and record read by its name, without opening it: the entry is looked at
// before and after its record is read and taken only when it stayed the same inode with the same
// change time (every change of a record or of the bytes moves that time), so the two belong
// together. Nothing (the caller opens the entry) where the kernel cannot list attributes by
// name, or where the record needs more than reading (an edit made while no filter served it).
std::optional<fuse_entry_param> MountedConnection::entry_by_name(std::uint64_t parent,
                                                                 const std::string& name,
                                                                 int dir_fd) {
  if (!by_name_.load(std::memory_order_relaxed)) return std::nullopt;
  struct stat before {};
  if (::fstatat(dir_fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  std::optional<Record> record;
  if (S_ISREG(before.st_mode) || S_ISDIR(before.st_mode)) {
    CfResult<Record> read = read_record_as_seen(dir_fd, name.c_str(), before);
    if (read) {
      record = std::move(read.value());
    } else if (read.error().cond != Cond::not_a_placeholder) {
      if (read.error().os_errno == ENOSYS) by_name_.store(false, std::memory_order_relaxed);
      return std::nullopt;
    }
  }
  if (record && !record->all_present && record->in_sync && S_ISREG(before.st_mode) &&
      record->in_sync->size != static_cast<std::uint64_t>(before.st_size)) {
    return std::nullopt;  // `record_for` decides whether that is an outside edit
  }
  return entry_param(parent, name, before, record);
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

}  // namespace tg::cloudfiles::detail
