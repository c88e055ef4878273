// The mounted filter's data: reads, writes and flushes of a file's bytes; bytes a placeholder
// does not hold yet are waited for (fuse_fetches.cpp).

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "cloudfiles/fuse_connection.h"

namespace tg::cloudfiles::detail {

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

void MountedConnection::do_read(fuse_req_t req, std::uint64_t node, std::size_t size, off_t off) {
  raise_read_ahead();
  touch(node);
  if (answer_kept(req, node, size, off)) return;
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
  const std::optional<Record> record = record_for(e.fd.get(), e.st);
  const auto start = static_cast<std::uint64_t>(off);
  const bool partial = record && !record->all_present;
  const bool needed =
      partial && !present(*record, start, std::min<std::uint64_t>(start + size, record->size));
  if (!readable && !partial) {
    fuse_reply_err(req, EACCES);
    return;
  }
  if (needed || !readable) {
    wait_for_fetch(
        req, node, e, *record,
        [this, req, node, size, off](int failed) {
          if (failed != 0) {
            fuse_reply_err(req, failed);
          } else {
            do_read(req, node, size, off);
          }
        },
        true);
    return;
  }
  fill_folder(node);
  fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
  buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buffer.buf[0].fd = e.fd.get();
  buffer.buf[0].pos = off;
  fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE);
  relist_after_read(node);
}

void MountedConnection::do_write(fuse_req_t req, std::uint64_t node, std::string data, off_t off) {
  touch(node);
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  std::optional<Record> record = record_for(e.fd.get(), e.st);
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
  if (!writable.valid()) {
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
  // Told before the program learns its write is done: its next look at the count sees it.
  written(e);
  fuse_reply_write(req, done);
}

void MountedConnection::written(const Entry& e) {
  if (!callbacks_.notify_write) return;
  CallbackInfo info;
  info.keys.connection = key_;
  info.file_id = e.st.st_ino;
  call(callbacks_.notify_write, info);
}

void MountedConnection::do_fsync(fuse_req_t req, std::uint64_t node, int datasync) {
  Entry e;
  if (const int error = open_node(node, O_PATH, e)) {
    fuse_reply_err(req, error);
    return;
  }
  UniqueFd fd(::open(proc_path(e.fd.get()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) fd = UniqueFd(::open(proc_path(e.fd.get()).c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) {
    fuse_reply_err(req, errno);
    return;
  }
  const int result = datasync != 0 ? ::fdatasync(fd.get()) : ::fsync(fd.get());
  fuse_reply_err(req, result == 0 ? 0 : errno);
}

}  // namespace tg::cloudfiles::detail
