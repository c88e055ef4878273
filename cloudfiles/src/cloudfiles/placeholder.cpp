#include "cloudfiles/placeholder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "cloudfiles/steps.h"

namespace tg::cloudfiles {
namespace {

constexpr mode_t kDenyRead = S_IWUSR;  // a file with absent bytes: the owner may only write

// A lease break signals the holder (SIGIO unless told otherwise), and SIGIO's default ends the
// process. The layer holds leases for a few calls only, so the break needs no answer: SIGIO is
// ignored unless the program already handles it.
void quiet_lease_breaks() {
  static const bool done = [] {
    struct sigaction old {};
    if (sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      (void)sigaction(SIGIO, &ignore, nullptr);
    }
    return true;
  }();
  (void)done;
}

// A write lease on a regular file for the life of the object.
class WriteLease {
 public:
  // held: no other descriptor is open; busy: one is; else the kernel gives no lease here
  // (another owner's file, a file system without leases) and the change goes on unguarded.
  enum class State { held, busy, none };
  explicit WriteLease(int fd) : fd_(fd) {
    quiet_lease_breaks();
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      state_ = State::held;
    } else {
      state_ = (errno == EAGAIN || errno == EBUSY) ? State::busy : State::none;
    }
  }
  ~WriteLease() {
    if (state_ == State::held) (void)fcntl(fd_, F_SETLEASE, F_UNLCK);
  }
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;
  [[nodiscard]] State state() const noexcept { return state_; }

 private:
  int fd_;
  State state_ = State::none;
};

CfResult<struct stat> stat_fd(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return os_error(errno);
  return st;
}

std::uint64_t present_bytes(const Record& r, std::uint64_t size) {
  if (r.all_present) return size;
  std::uint64_t sum = 0;
  for (const Range& range : r.ranges) sum += range.end - range.start;
  return sum;
}

mode_t backing_mode(const Record& r) {
  return wholly_present(r) ? ((r.shown_mode & 07777) | S_IWUSR) : kDenyRead;
}

int chmod_step(int fd, mode_t mode) {
  step("mode");
  if (fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return errno;
  // An O_PATH descriptor: its /proc name reaches the same inode.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return chmod(proc.c_str(), mode) == 0 ? 0 : errno;
}

// The common guard of the changes below: the lease, then the stamp the caller saw.
CfResult<std::optional<Outcome>> guard(int fd, const WriteLease& lease, std::optional<Stamp> seen) {
  if (lease.state() == WriteLease::State::busy) return std::optional<Outcome>(Outcome::busy);
  if (seen) {
    CfResult<Stamp> now = stamp_of(fd);
    if (!now) return now.error();
    if (!(*now == *seen)) return std::optional<Outcome>(Outcome::left);
  }
  return std::optional<Outcome>();
}

CfResult<void> apply(int fd, Record& record, const Change& change, unsigned extra, bool folder) {
  unsigned fields = extra;
  if (change.identity) {
    record.identity = *change.identity;
    fields |= f_identity;
  }
  if (change.pin) {
    record.pin = *change.pin;
    fields |= f_pin;
  }
  if (change.mark_in_sync) {
    CfResult<Stamp> now = stamp_of(fd);
    if (!now) return now.error();
    // A folder's time moves with every entry made in it: its mark is kept whatever it says.
    record.in_sync = folder ? Stamp{} : *now;
    fields |= f_sync;
  }
  return write_fields(fd, record, fields);
}

}  // namespace

CfResult<Info> placeholder_info(int fd) {
  CfResult<struct stat> st = stat_fd(fd);
  if (!st) return st.error();
  return placeholder_info(fd, *st);
}

CfResult<Info> placeholder_info(int fd, const struct stat& st) {
  CfResult<Record> record = read_record(fd);
  if (!record) return record.error();
  return placeholder_info(*record, st);
}

Info placeholder_info(const Record& record, const struct stat& st) {
  Info info;
  info.folder = S_ISDIR(st.st_mode);
  info.identity = record.identity;
  info.pin = record.pin;
  info.shown_mode = record.shown_mode;
  info.size = info.folder ? 0 : static_cast<std::uint64_t>(st.st_size);
  info.present = info.folder || wholly_present(record);
  info.on_disk = info.folder ? 0 : present_bytes(record, info.size);
  if (record.in_sync) {
    const Stamp now{static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    info.in_sync = info.folder || *record.in_sync == now;
  }
  return info;
}

CfResult<void> create_placeholder(int dir_fd, std::string_view name, std::string_view identity,
                                  std::uint64_t size, mode_t shown_mode) {
  if (identity.size() > kMaxIdentity) return CfError{Cond::identity_too_long, 0};
  const std::string name_text(name);
  if (name_text.empty() || name_text.find('/') != std::string::npos || name_text == "." ||
      name_text == "..") {
    return os_error(EINVAL);
  }
  // An unnamed file first: whatever happens before the link leaves nothing behind.
  const int fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kDenyRead);
  if (fd < 0) return os_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  step("size");
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return os_error(errno);
  Record record;
  record.identity = std::string(identity);
  record.size = size;
  record.shown_mode = shown_mode & 07777;
  record.all_present = size == 0;
  if (CfResult<Stamp> now = stamp_of(fd); now) {
    record.in_sync = *now;
  } else {
    return now.error();
  }
  if (CfResult<void> written = write_fields(fd, record, f_all); !written) return written;
  if (record.all_present) {
    if (const int e = chmod_step(fd, backing_mode(record))) return os_error(e);
  }
  step("link");
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, proc.c_str(), dir_fd, name_text.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return os_error(errno);
  }
  return {};
}

CfResult<Outcome> convert_to_placeholder(int fd, const Change& change, std::optional<Stamp> seen) {
  CfResult<struct stat> st = stat_fd(fd);
  if (!st) return st.error();
  const bool folder = S_ISDIR(st->st_mode);
  if (!folder && !S_ISREG(st->st_mode)) return os_error(EINVAL);
  if (CfResult<Record> existing = read_record(fd); existing) {
    return Outcome::left;
  } else if (existing.error().cond != Cond::not_a_placeholder) {
    return existing.error();
  }
  std::optional<WriteLease> lease;
  if (!folder) lease.emplace(fd);
  if (lease) {
    CfResult<std::optional<Outcome>> refused = guard(fd, *lease, seen);
    if (!refused) return refused.error();
    if (*refused) return **refused;
  }
  if (!folder && (st->st_mode & S_IWUSR) == 0) {
    // The backing mode keeps the owner's write bit; the record keeps the mode shown.
    if (const int e = chmod_step(fd, (st->st_mode & 07777) | S_IWUSR)) return os_error(e);
  }
  Record record;
  record.size = folder ? 0 : static_cast<std::uint64_t>(st->st_size);
  record.shown_mode = st->st_mode & 07777;
  record.all_present = true;
  Change whole = change;
  if (!whole.identity) whole.identity = std::string();
  // The identity goes last (write_fields' order): until then the file reads plain.
  if (CfResult<void> done = apply(fd, record, whole, f_all, folder); !done) return done.error();
  return Outcome::done;
}

CfResult<Outcome> update_placeholder(int fd, const Change& change, std::optional<Stamp> seen) {
  CfResult<struct stat> st = stat_fd(fd);
  if (!st) return st.error();
  const bool folder = S_ISDIR(st->st_mode);
  std::optional<WriteLease> lease;
  if (!folder) lease.emplace(fd);
  if (lease) {
    CfResult<std::optional<Outcome>> refused = guard(fd, *lease, seen);
    if (!refused) return refused.error();
    if (*refused) return **refused;
  }
  CfResult<Record> record = read_record(fd);
  if (!record) {
    if (record.error().cond == Cond::not_a_placeholder) return Outcome::left;
    return record.error();
  }
  if (CfResult<void> done = apply(fd, *record, change, 0, folder); !done) return done.error();
  return Outcome::done;
}

CfResult<Outcome> dehydrate(int fd, Stamp seen) {
  WriteLease lease(fd);
  CfResult<std::optional<Outcome>> refused = guard(fd, lease, seen);
  if (!refused) return refused.error();
  if (*refused) return **refused;
  CfResult<Record> record = read_record(fd);
  if (!record) {
    if (record.error().cond == Cond::not_a_placeholder) return Outcome::left;
    return record.error();
  }
  if (!record->in_sync || !(*record->in_sync == seen)) return Outcome::left;
  // Reading is denied before any range is called absent, and the ranges are cleared before any
  // byte goes: at no instant can a reader meet zeros, nor the record call a hole present.
  if (const int e = chmod_step(fd, kDenyRead)) return os_error(e);
  record->all_present = false;
  record->ranges.clear();
  record->size = seen.size;
  if (CfResult<void> w = write_fields(fd, *record, f_ranges | f_size); !w) return w.error();
  if (seen.size > 0) {
    step("punch");
    // To the end of the last block: a hole over part of a block only zeroes it.
    const std::uint64_t block = 1u << 20;
    const std::uint64_t length = (seen.size + block - 1) / block * block;
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) !=
        0) {
      return os_error(errno);
    }
  }
  // Punching moved the modification time; putting it back keeps the mark in sync.
  step("time");
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seen.mtime_ns / 1000000000);
  times[1].tv_nsec = static_cast<long>(seen.mtime_ns % 1000000000);
  if (futimens(fd, times) != 0) return os_error(errno);
  return Outcome::done;
}

CfResult<void> mark_present(int fd, Range range) {
  CfResult<Record> record = read_record(fd);
  if (!record) return record.error();
  if (record->all_present || range.end <= range.start) return {};
  // Merge the new range into the sorted list.
  std::vector<Range> merged;
  for (const Range& r : record->ranges) {
    if (r.end < range.start || r.start > range.end) {
      merged.push_back(r);
    } else {
      range.start = std::min(range.start, r.start);
      range.end = std::max(range.end, r.end);
    }
  }
  merged.push_back(range);
  std::sort(merged.begin(), merged.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  record->ranges = std::move(merged);
  if (wholly_present(*record)) {
    record->all_present = true;
    record->ranges.clear();
  }
  if (CfResult<void> w = write_fields(fd, *record, f_ranges); !w) return w;
  if (record->all_present) {
    if (const int e = chmod_step(fd, backing_mode(*record))) return os_error(e);
  }
  return {};
}

CfResult<bool> take_outside_edit(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  CfResult<Record> record = read_record(fd);
  if (!record) {
    if (record.error().cond == Cond::not_a_placeholder) return false;
    return record.error();
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (record->all_present || !record->in_sync || record->in_sync->size == size) return false;
  Record next = *record;
  next.in_sync.reset();
  if (size < record->size) {
    // Cut (`>` cuts to nothing first): what is left is what the person wrote.
    next.all_present = true;
    next.ranges.clear();
    next.size = size;
    if (CfResult<void> w = write_fields(fd, next, f_ranges | f_size | f_sync); !w) return w.error();
    if (const int e = chmod_step(fd, backing_mode(next))) return os_error(e);
    return true;
  }
  // Grown (`>>`): the bytes past the logical size are the person's; the logical size stays the
  // one its identity names (programs are shown the file's own size while bytes are absent).
  if (CfResult<void> w = write_fields(fd, next, f_sync); !w) return w.error();
  return true;
}

CfResult<void> set_shown_mode(int fd, mode_t mode) {
  CfResult<Record> record = read_record(fd);
  if (!record) return record.error();
  record->shown_mode = mode & 07777;
  if (CfResult<void> w = write_fields(fd, *record, f_mode); !w) return w;
  CfResult<struct stat> st = stat_fd(fd);
  if (!st) return st.error();
  if (S_ISDIR(st->st_mode)) return {};
  if (const int e = chmod_step(fd, backing_mode(*record))) return os_error(e);
  return {};
}

CfResult<Outcome> revert_placeholder(int fd) {
  CfResult<Record> record = read_record(fd);
  if (!record) {
    if (record.error().cond == Cond::not_a_placeholder) return Outcome::left;
    return record.error();
  }
  if (!wholly_present(*record)) return Outcome::left;
  if (CfResult<void> removed = remove_record(fd); !removed) return removed.error();
  if (const int e = chmod_step(fd, record->shown_mode)) return os_error(e);
  return Outcome::done;
}

}  // namespace tg::cloudfiles
