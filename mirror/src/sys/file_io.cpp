#include "sys/file_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "base/utf8.h"
#include "sys/calls.h"
#include "sys/entry_ops.h"
#include "sys/faults.h"

namespace tg::mirror::sys {

namespace {

// One hashing buffer per thread, kept: a buffer this size comes from mmap, and mapping and
// unmapping it for every note of a scan costs more than hashing the note.
char* hash_buffer() {
  thread_local const std::unique_ptr<char[]> buffer(new char[hash_piece_bytes]);
  return buffer.get();
}

}  // namespace

SysResult<void> read_whole_file(const Handle& handle, std::uint64_t& count, Sha256& digest) {
  char* const buffer = hash_buffer();
  off_t offset = 0;
  for (;;) {
    const ssize_t got = calls::pread(handle.fd(), buffer, hash_piece_bytes, offset);
    if (got < 0) return error_from_errno(errno);
    if (got == 0) return {};
    digest.update(buffer, static_cast<std::size_t>(got));
    count += static_cast<std::uint64_t>(got);
    offset += got;
  }
}

SysResult<std::string> read_all_from_start(const Handle& handle, std::uint64_t limit,
                                           std::optional<std::uint64_t> expected_size) {
  // The most this read may hold: one byte past the bound tells the caller the file is larger.
  const std::uint64_t most = limit == no_read_limit ? limit : limit + 1;
  std::string bytes;
  std::uint64_t offset = 0;
  std::uint64_t next_piece = read_piece_bytes;
  if (expected_size && *expected_size < most) next_piece = *expected_size + 1;
  while (offset < most) {
    const std::size_t piece = static_cast<std::size_t>(std::min(next_piece, most - offset));
    bytes.resize(static_cast<std::size_t>(offset) + piece);
    const ssize_t got =
        calls::pread(handle.fd(), bytes.data() + offset, piece, static_cast<off_t>(offset));
    if (got < 0) return error_from_errno(errno);
    if (got == 0) break;
    offset += static_cast<std::uint64_t>(got);
    // The size the metadata told, and not a byte more: the end of the file.
    if (expected_size && offset == *expected_size && static_cast<std::size_t>(got) < piece) break;
    next_piece = read_piece_bytes;
  }
  bytes.resize(static_cast<std::size_t>(offset));
  // A read grew the string by a whole piece: give back what the file did not fill, or a scan of
  // many small notes holds a piece per note. A byte or a few over are not worth a copy.
  if (bytes.capacity() - bytes.size() > 64) bytes.shrink_to_fit();
  return bytes;
}

SysResult<std::size_t> read_at(const Handle& handle, void* buffer, std::size_t count,
                               std::uint64_t offset) {
  const ssize_t got = calls::pread(handle.fd(), buffer, count, static_cast<off_t>(offset));
  if (got < 0) return error_from_errno(errno);
  return static_cast<std::size_t>(got);
}

SysResult<std::size_t> write_some(const Handle& handle, const void* bytes, std::size_t count) {
  const ssize_t put = calls::write(handle.fd(), bytes, count);
  if (put < 0) return error_from_errno(errno);
  return static_cast<std::size_t>(put);
}

SysResult<void> touch_now(const Handle& handle) {
  if (::futimens(handle.fd(), nullptr) != 0) return error_from_errno(errno);
  return {};
}

SysResult<void> flush_file(const Handle& handle) {
  if (calls::fsync(handle.fd()) != 0) return error_from_errno(errno);
  return flush_folder(handle.parent_fd());
}

SysResult<Handle> open_when_free(std::string_view path) {
  for (int attempt = 0;; ++attempt) {
    SysResult<Handle> file = open_entry(path, OpenMode::read_contents);
    if (file.ok()) return file;
    const SysError& error = file.error();
    if (!error.is(win32::sharing_violation) && !error.is(win32::lock_violation)) return file;
    faults::sleep_for(std::chrono::milliseconds(20 << attempt));
    if (attempt == 4) return file;
  }
}

NoteText read_note_text(std::string_view path) {
  SysResult<Handle> file = open_when_free(path);
  if (!file) return NoteText{NoteText::Kind::unreadable, {}};
  SysResult<std::string> bytes = read_all_from_start(*file);
  if (!bytes) return NoteText{NoteText::Kind::unreadable, {}};
  if (!is_valid_utf8(*bytes)) return NoteText{NoteText::Kind::not_text, {}};
  return NoteText{NoteText::Kind::text, std::move(bytes).value()};
}

SysResult<void> write_durably(std::string_view path, std::string_view bytes) {
  SysResult<Handle> file = open_entry(path, OpenMode::create_new);
  if (!file) return file.error();
  while (!bytes.empty()) {
    const std::size_t piece = bytes.size() < write_piece_bytes ? bytes.size() : write_piece_bytes;
    errno = 0;
    const ssize_t put = calls::write(file->fd(), bytes.data(), piece);
    if (put <= 0) return error_from_errno(put < 0 ? errno : 0);
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return flush_file(*file);
}

}  // namespace tg::mirror::sys
