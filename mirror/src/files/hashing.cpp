/*
 * Hashes files and copies them with a check on what was copied. Hashing goes through
 * hash_open_file, which takes the size from the bytes read, so size and digest describe the same
 * read. copy_verified digests each piece from the same buffer it writes, so the source is read
 * once.
 */
#include "files/hashing.h"

#include <memory>

#include "files/content.h"
#include "sys/entry_ops.h"
#include "sys/file_io.h"

namespace tg::mirror::files {
namespace {

using sys::SysResult;

CopyError system_error(const sys::SysError& error) {
  return CopyError{error.message(), false};
}

}  // namespace

SysResult<ContentHash> hash_open_file(const sys::Handle& file) {
  std::uint64_t count = 0;
  sys::Sha256 digest;
  if (SysResult<void> read = sys::read_whole_file(file, count, digest); !read) return read.error();
  return ContentHash{count, sys::hex_lower(digest.finish())};
}

SysResult<std::optional<ContentHash>> hash_present_file(
    const sys::Handle& file, const sys::PlaceholderReader& placeholders) {
  SysResult<sys::PlaceholderState> state = placeholders.state(file);
  if (!state) return state.error();
  if (state->present) {
    SysResult<ContentHash> hash = hash_open_file(file);
    if (!hash) return hash.error();
    return std::optional<ContentHash>(std::move(hash).value());
  }
  // An empty optional means that the file is not present and has no usable identity; it is kept
  // apart from an error, which means that the state or the bytes could not be read.
  if (!is_content_identity(state->identity)) return std::optional<ContentHash>();
  return std::optional<ContentHash>(ContentHash{state->size, state->identity});
}

std::optional<ContentHash> hash_file_at_path(std::string_view path) {
  SysResult<sys::Handle> file = sys::open_when_free(path);
  if (!file) return std::nullopt;
  SysResult<ContentHash> hash = hash_open_file(*file);
  if (!hash) return std::nullopt;
  return std::move(hash).value();
}

Result<std::uint64_t, CopyError> copy_verified(std::string_view source,
                                               std::string_view destination,
                                               std::string_view expected_identity) {
  SysResult<sys::Handle> from = sys::open_entry(source, sys::OpenMode::read_contents);
  if (!from) return system_error(from.error());
  SysResult<sys::Handle> to = sys::open_entry(destination, sys::OpenMode::create_new);
  if (!to) return system_error(to.error());

  const std::unique_ptr<char[]> buffer(new char[sys::hash_piece_bytes]);
  sys::Sha256 digest;
  std::uint64_t copied = 0;
  for (;;) {
    // The running total is also the read offset, so it moves on only after the whole piece has
    // been written.
    SysResult<std::size_t> got = sys::read_at(*from, buffer.get(), sys::hash_piece_bytes, copied);
    if (!got) return system_error(got.error());
    if (*got == 0) break;
    digest.update(buffer.get(), *got);
    // A write may take less than it was given: if 1,000 of 4,096 bytes go out, the next call
    // starts at byte 1,000 with 3,096 left.
    for (std::size_t done = 0; done < *got;) {
      SysResult<std::size_t> put = sys::write_some(*to, buffer.get() + done, *got - done);
      if (!put) return system_error(put.error());
      if (*put == 0) return CopyError{"failed to write whole buffer", false};
      done += *put;
    }
    copied += *got;
  }
  if (SysResult<void> flushed = sys::flush_file(*to); !flushed)
    return system_error(flushed.error());

  // The digest is known only at the end, when the destination is already written, so a mismatch
  // deletes that file. The true flag sets this case apart from the system errors, which carry
  // false.
  if (sys::hex_lower(digest.finish()) != expected_identity) {
    (void)sys::delete_by_handle(*to);
    return CopyError{"the bytes changed while they were copied", true};
  }
  return copied;
}

}  // namespace tg::mirror::files
