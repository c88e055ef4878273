// The mounted filter's waits on the provider: a request that needs absent bytes parks on the
// file's one fetch, a delete, rename or dehydration on its acknowledgement; the ticker ends
// what waited too long and what lost its reader.

#include <fcntl.h>
#include <sys/mman.h>  // memfd_create
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "cloudfiles/fuse_connection.h"
#include "cloudfiles/placeholder.h"

namespace tg::cloudfiles::detail {
namespace {

// Set while this thread sets a parked request's interrupt handler, which may run at once; a
// cancel it causes is told after that (the provider may answer inside it).
thread_local bool t_parking = false;
thread_local std::optional<CallbackInfo> t_deferred_cancel;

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

}  // namespace

// ----------------------------------------------------------------------------------------------
// Kept bytes

std::shared_ptr<KeptBytes> KeptBytes::make(
    std::uint64_t size, const FilterOptions& options,
    const std::shared_ptr<std::atomic<std::uint64_t>>& total) {
  if (size == 0 || size > options.kept_per_file) return nullptr;
  std::uint64_t before = total->load();
  do {
    if (before > options.kept_total || size > options.kept_total - before) return nullptr;
  } while (!total->compare_exchange_weak(before, before + size));
  UniqueFd fd(::memfd_create("tesselgrove-fetch", MFD_CLOEXEC));
  if (!fd.valid()) {
    total->fetch_sub(size);
    return nullptr;
  }
  return std::make_shared<KeptBytes>(std::move(fd), size, total);
}

bool KeptBytes::write(std::uint64_t at, std::span<const std::byte> bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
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
                                       const Record& record, std::function<void(int)> resume,
                                       bool read) {
  const auto tid = static_cast<std::uint32_t>(fuse_req_ctx(req)->pid);
  const std::optional<ProcessInfo> who = process_info_of(tid);
  if (options_.block_self && who && who->pid == static_cast<std::uint32_t>(self_)) {
    // This process never waits for its own bytes: its threads serve the fetch.
    fuse_reply_err(req, EIO);
    return;
  }
  Waiter waiter{req, tid, std::move(resume), read};
  std::unique_lock park(park_mutex_);
  std::unique_lock lock(mutex_);
  if (closed_.load()) {
    lock.unlock();
    fuse_reply_err(req, EIO);
    return;
  }
  if (const auto failed = failed_.find(entry.st.st_ino); failed != failed_.end()) {
    auto& tids = failed->second.tids;
    const auto& served = failed->second.served;
    const auto same = std::find(tids.begin(), tids.end(), tid);
    const bool was_served = std::find(served.begin(), served.end(), tid) != served.end();
    if ((same != tids.end() || was_served) &&
        Clock::now() - failed->second.at < std::chrono::seconds(2)) {
      const int error = failed->second.error;
      if (same != tids.end()) tids.erase(same);
      lock.unlock();
      fuse_reply_err(req, error);
      return;
    }
  }
  if (park_on_open_fetch(entry.st.st_ino, waiter, park, lock, true)) return;
  lock.unlock();
  park.unlock();
  // A new fetch: from the first absent byte to the end.
  auto fetch = std::make_shared<Fetch>();
  fetch->ino = entry.st.st_ino;
  fetch->fd = UniqueFd(::open(proc_path(entry.fd.get()).c_str(), O_WRONLY | O_CLOEXEC));
  CfResult<Stamp> stamp =
      fetch->fd.valid() ? stamp_of(fetch->fd.get()) : CfResult<Stamp>(os_error(errno));
  const auto below = path_of(node);
  if (!fetch->fd.valid() || !stamp || !below) {
    fuse_reply_err(req, EIO);
    return;
  }
  fetch->start = first_absent(record);
  fetch->end = record.size;
  fetch->ends_file = stamp->size <= fetch->end;
  // The time put back when the bytes are in: the one the file was marked in sync with, where it
  // still has that size (a fetch killed half-way, with no chance to put it back, changed it).
  fetch->mtime_ns = record.in_sync && record.in_sync->size == stamp->size ? record.in_sync->mtime_ns
                                                                          : stamp->mtime_ns;
  fetch->active = Clock::now();
  fetch->info = info_for(req, *below, entry, record);
  fetch->info.required_offset = fetch->start;
  fetch->info.required_length = fetch->end - fetch->start;
  fetch->kept = KeptBytes::make(fetch->end - fetch->start, options_, kept_total_);
  park.lock();
  lock.lock();
  if (closed_.load()) {
    lock.unlock();
    fuse_reply_err(req, EIO);
    return;
  }
  if (park_on_open_fetch(entry.st.st_ino, waiter, park, lock, true)) return;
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

bool MountedConnection::park_on_open_fetch(ino_t ino, Waiter& waiter,
                                           std::unique_lock<std::mutex>& park,
                                           std::unique_lock<std::mutex>& lock,
                                           bool answer_failure) {
  const auto by = fetch_of_.find(ino);
  if (by == fetch_of_.end()) return false;
  const auto found = fetches_.find(by->second);
  if (found == fetches_.end()) return false;
  Fetch& open = *found->second;
  if (const int failed = open.flush_failed; failed != 0) {
    if (!answer_failure) return false;
    lock.unlock();
    fuse_reply_err(waiter.req, failed);
    return true;
  }
  const fuse_req_t req = waiter.req;
  open.waiters.push_back(std::move(waiter));
  lock.unlock();
  set_interrupt(req, park);
  return true;
}

bool MountedConnection::join_open_fetch(fuse_req_t req, ino_t ino,
                                        std::function<void(int)> resume) {
  Waiter waiter{req, static_cast<std::uint32_t>(fuse_req_ctx(req)->pid), std::move(resume), false};
  std::unique_lock park(park_mutex_);
  std::unique_lock lock(mutex_);
  return !closed_.load() && park_on_open_fetch(ino, waiter, park, lock, false);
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
  std::shared_ptr<Fetch> undone;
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
        undone = it->second;
        fetch_of_.erase(it->second->ino);
        if (pages_after_fetch_.erase(it->second->ino) != 0) {
          if (const auto node = nodes_.node_of(it->second->ino)) {
            queued_notices_.push_back(Notice{*node, std::nullopt, true});
            tick_cv_.notify_all();
          }
        }
        fetches_.erase(it);
      }
      break;
    }
  }
  if (!found) return;
  if (undone) undo_partial(*undone);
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
  std::shared_ptr<KeptBytes> kept;
  {
    std::lock_guard lock(mutex_);
    if (closed_.load() || keys.connection != key_) return os_error(ENOTCONN);
    const auto found = fetches_.find(keys.transfer);
    if (found == fetches_.end()) return os_error(ECANCELED);
    fetch = found->second;
    fetch->active = Clock::now();
    // Once the bytes are whole the copy is only read: a late transfer leaves it alone.
    if (fetch->kept && !fetch->completing) {
      kept = fetch->kept;
      ++fetch->copying;
    }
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
      {
        std::lock_guard lock(mutex_);
        if (kept) --fetch->copying;
        if (done > 0) fetch->written.push_back(Range{offset, offset + done});  // taken back
      }
      // A full disk reaches the readers as such; any other failure of ours as EIO.
      end_fetch(keys.transfer, error == ENOSPC || error == EDQUOT ? error : EIO, false);
      return os_error(error);
    }
    done += static_cast<std::size_t>(n);
  }
  bool copied = true;
  if (kept && end > fetch->start) {
    // The copy holds [start, end) of the file; a piece may begin before the start.
    const std::uint64_t from = std::max(offset, fetch->start);
    copied = kept->write(from - fetch->start, bytes.subspan(static_cast<std::size_t>(from - offset),
                                                            static_cast<std::size_t>(end - from)));
  }
  bool whole = false;
  {
    std::lock_guard lock(mutex_);
    if (kept) --fetch->copying;
    if (!copied && fetch->kept == kept) fetch->kept.reset();  // its readers wait for the flush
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
  // The bytes are whole, and checked: a provider sends the last of them only once they are. A
  // flush takes as long again as the fetch, so where they were kept in memory, the readers are
  // answered from there meanwhile, the waiting ones now.
  std::vector<Waiter> waiting;
  {
    std::lock_guard lock(mutex_);
    if (fetch->kept && fetch->copying == 0 && fetches_.contains(fetch->id)) {
      fetch->serving = true;
      auto& waiters = fetch->waiters;
      const auto reads = std::stable_partition(waiters.begin(), waiters.end(),
                                               [](const Waiter& w) { return !w.read; });
      std::move(reads, waiters.end(), std::back_inserter(waiting));
      waiters.erase(reads, waiters.end());
    }
  }
  if (!waiting.empty()) {
    parked_settled();
    for (Waiter& waiter : waiting) waiter.resume(0);
  }
  // Flushed first, the time put back, and only then called present.
  int error = 0;
  if (options_.flush) {
    error = options_.flush(fetch->fd.get());
  } else if (::fdatasync(fetch->fd.get()) != 0) {
    error = errno;
  }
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
  if (error != 0 && error != ENOSPC && error != EDQUOT) error = EIO;
  if (error != 0) take_back_served(fetch, error);
  end_fetch(fetch->id, error, false);
}

void MountedConnection::take_back_served(const std::shared_ptr<Fetch>& fetch, int error) {
  std::vector<Waiter> waiting;
  std::optional<std::uint64_t> node;
  {
    std::lock_guard lock(mutex_);
    if (!fetch->serving) return;
    fetch->serving = false;
    fetch->flush_failed = error;  // from now on nothing waits on this fetch: it fails at once
    waiting.swap(fetch->waiters);
    for (const Waiter& w : waiting) fetch->told.push_back(w.tid);
    if (!fetch->served.empty()) node = nodes_.node_of(fetch->ino);
  }
  // Answered before the pages go: a request still waiting may hold some of them locked.
  parked_settled();
  for (Waiter& waiter : waiting) waiter.resume(error);
  if (!node || closed_.load() || session_ == nullptr) return;
  if (t_filter_thread) {
    // The kernel may hold a lock this very thread's request waits under: from the ticker.
    std::lock_guard lock(mutex_);
    queued_notices_.push_back(Notice{*node, std::nullopt, true});
    tick_cv_.notify_all();
    return;
  }
  // Every read of the file meanwhile meets the failure at once, so the pages it locks are let
  // go quickly; the kernel then holds none of the bytes that are not stored.
  (void)fuse_lowlevel_notify_inval_inode(session_, *node, 0, 0);
}

bool MountedConnection::answer_kept(fuse_req_t req, std::uint64_t node, std::size_t size,
                                    off_t off) {
  std::shared_ptr<KeptBytes> kept;
  std::uint64_t start = 0;
  int failed = 0;
  {
    std::lock_guard lock(mutex_);
    if (fetches_.empty()) return false;
    const std::optional<ino_t> ino = nodes_.ino(node);
    if (!ino) return false;
    const auto by = fetch_of_.find(*ino);
    if (by == fetch_of_.end()) return false;
    const auto found = fetches_.find(by->second);
    if (found == fetches_.end()) return false;
    Fetch& fetch = *found->second;
    if (fetch.flush_failed != 0) {
      failed = fetch.flush_failed;
    } else if (!fetch.serving || off < 0 || static_cast<std::uint64_t>(off) < fetch.start ||
               (!fetch.ends_file && static_cast<std::uint64_t>(off) + size > fetch.end)) {
      return false;
    } else {
      kept = fetch.kept;
      start = fetch.start;
      const auto tid = static_cast<std::uint32_t>(fuse_req_ctx(req)->pid);
      if (std::find(fetch.served.begin(), fetch.served.end(), tid) == fetch.served.end()) {
        fetch.served.push_back(tid);
      }
    }
  }
  if (failed != 0) {
    fuse_reply_err(req, failed);
    return true;
  }
  const auto at = static_cast<std::uint64_t>(off) - start;
  const std::size_t n =
      at < kept->size() ? static_cast<std::size_t>(std::min<std::uint64_t>(size, kept->size() - at))
                        : 0;
  fuse_bufvec buffer = FUSE_BUFVEC_INIT(n);
  buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buffer.buf[0].fd = kept->fd();
  buffer.buf[0].pos = static_cast<off_t>(at);
  // Spliced, never moved: a page moved out of a memory file would leave a hole in the copy.
  fuse_reply_data(req, &buffer, static_cast<fuse_buf_copy_flags>(0));
  return true;
}

void MountedConnection::end_fetch(std::uint64_t id, int error, bool cancel) {
  std::shared_ptr<Fetch> fetch;
  {
    std::lock_guard lock(mutex_);
    const auto found = fetches_.find(id);
    if (found == fetches_.end()) return;
    fetch = found->second;
    fetches_.erase(found);
    fetch->kept.reset();  // given back once the last reader answered from it is done
    if (const auto by = fetch_of_.find(fetch->ino); by != fetch_of_.end() && by->second == id) {
      fetch_of_.erase(by);
    }
    if (error != 0) {
      Failed& failed = failed_[fetch->ino];
      failed = Failed{error, {}, fetch->served, Clock::now()};
      for (const Waiter& w : fetch->waiters) failed.tids.push_back(w.tid);
      failed.tids.insert(failed.tids.end(), fetch->told.begin(), fetch->told.end());
    } else {
      failed_.erase(fetch->ino);
    }
    if (const auto node = nodes_.node_of(fetch->ino)) {
      shown_.erase(*node);
      if (pages_after_fetch_.erase(fetch->ino) != 0) {
        // Sent by the ticker once the waiters below are answered and their pages unlocked.
        queued_notices_.push_back(Notice{*node, std::nullopt, true});
        tick_cv_.notify_all();
      }
    }
  }
  // The backing file stays open until the last holder lets the fetch go: a provider thread may
  // still be inside `transfer`, and a descriptor closed under it could be reused by another open
  // and take that write. Bytes written after this point are never marked present.
  if (error != 0) undo_partial(*fetch);
  parked_settled();
  for (Waiter& waiter : fetch->waiters) waiter.resume(error);
  if (cancel) call(callbacks_.cancel_fetch_data, fetch->info);
}

// A fetch that ended without its bytes leaves the file as it found it: what it wrote where the
// record calls bytes absent is punched out again (never allocated for nothing, never read), and
// the modification time goes back, so the file is still the one marked in sync.
void MountedConnection::undo_partial(const Fetch& fetch) {
  std::vector<Range> written;
  {
    std::lock_guard lock(mutex_);
    written = fetch.written;
  }
  CfResult<Record> record = read_record(fetch.fd.get());
  if (record && !record->all_present) {
    for (const Range& range : written) {
      // Only the absent parts: a fetch may pass over ranges that were present already.
      for (std::uint64_t at = range.start; at < range.end;) {
        std::uint64_t next = range.end;
        bool here = false;
        for (const Range& r : record->ranges) {
          if (r.start <= at && at < r.end) {
            here = true;
            next = std::min(next, r.end);
          } else if (r.start > at) {
            next = std::min(next, r.start);
          }
        }
        if (!here) {
          (void)::fallocate(fetch.fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                            static_cast<off_t>(at), static_cast<off_t>(next - at));
        }
        at = next;
      }
    }
  }
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(fetch.mtime_ns / 1'000'000'000),
                              static_cast<long>(fetch.mtime_ns % 1'000'000'000)}};
  (void)::futimens(fetch.fd.get(), times);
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
  if (op.kind == OpKind::replace) {
    // The replaced entry may go: now the rename itself is asked about.
    op.kind = OpKind::rename;
    std::swap(op.info, *op.other);
    ask(std::move(op), callbacks_.notify_rename);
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
      if (!writable.valid()) error = errno;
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
    if (error == 0) notify(op.parent, std::nullopt, true);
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
  if (op.other) call(callbacks_.notify_delete_completion, *op.other);
}

// ----------------------------------------------------------------------------------------------
// Timeouts and readers that went away

void MountedConnection::tick() {
  const auto now = Clock::now();
  std::vector<std::uint64_t> timed_out;
  std::vector<Waiter> gone;
  std::vector<CallbackInfo> cancelled;
  std::vector<Op> unanswered;
  std::vector<Notice> notices;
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
  for (const Notice& notice : notices) notify(notice.node, notice.name, notice.pages);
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

}  // namespace tg::cloudfiles::detail
