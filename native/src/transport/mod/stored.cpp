/*
 * Keeps payload files on disk and reaches them through folder descriptors, one level at a time. An
 * upload goes through write_part from offset 0 upwards, then commit_part with the final length, or
 * abort_part to give it up; read_stored opens only the committed name. No call leaves state in
 * memory for the next: the part's length on disk is the record of progress, and both write_part
 * and commit_part hold the caller's number against it.
 */
#include "transport/mod/stored.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/sys_error.h"
#include "transport/mod/folder_fd.h"

namespace tg::transport {
namespace {

Error sys_error(int error) {
  return Error{sys_error_text(error)};
}

// The folder that holds the key's file: files/b, or files/t/<hex>.
SysResult<UniqueFd> open_key_folder(const std::filesystem::path& files, const PayloadKey& key,
                                    bool create) {
  // Each folder is opened relative to the descriptor of the one above, which is needed only until
  // the next is open and closes on return.
  auto root = open_folder(files, create);
  if (!root.ok()) return root;
  auto kind = open_folder_at(root.value.get(), key.kind, create);
  if (!kind.ok() || key.is_bytes()) return kind;
  return open_folder_at(kind.value.get(), key.hex, create);
}

// Asks the open descriptor, not the path, so the type and size belong to the very file that is
// then written or read, even if the name has since moved to another.
Result<std::uint64_t> plain_file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return sys_error(errno);
  if (S_ISDIR(info.st_mode)) return sys_error(EISDIR);
  if (!S_ISREG(info.st_mode)) return sys_error(EINVAL);
  return static_cast<std::uint64_t>(info.st_size);
}

// A write may take fewer bytes than it was given, so the span shrinks by what was taken until it
// is empty.
Result<void> write_all(int fd, Bytes bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    if (n == 0) return Error{"failed to write whole buffer"};
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// pread takes its offset from the caller and leaves the descriptor's own position alone. Reaching
// the end early is an error, as when the file shrank after its size was taken.
Result<void> read_exactly(int fd, std::uint64_t offset, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    if (n == 0) return Error{"failed to fill whole buffer"};
    into = into.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

Result<std::uint64_t> write_part(const std::filesystem::path& files, const PayloadKey& key,
                                 std::uint64_t offset, Bytes bytes) {
  // Only the first slice may create folders and the part. A later one that finds either missing
  // fails instead of starting a part in the middle.
  const bool starts = offset == 0;
  auto folder = open_key_folder(files, key, starts);
  if (!folder.ok()) return sys_error(folder.error);
  const int flags = starts ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY | O_APPEND;
  auto part = open_file_at(folder.value.get(), key.part_leaf(), flags);
  if (!part.ok()) return sys_error(part.error);
  auto size = plain_file_size(part.value.get());
  if (!size) return Error{size.error()};
  // Truncation has made the first slice's size 0, so it passes here. Later, a part of 4096 bytes
  // takes only offset 4096. A write that failed halfway leaves the part longer than its offset, so
  // the same slice is then refused and the upload must start again at 0.
  if (*size != offset) {
    return Error{"the part is " + std::to_string(*size) + " bytes, not " + std::to_string(offset) +
                 ": a slice out of order"};
  }
  if (auto written = write_all(part.value.get(), bytes); !written) return Error{written.error()};
  // Closing can report a write error that came late, so it is checked before the new length is
  // answered.
  if (const int error = part.value.close()) return sys_error(error);
  return offset + bytes.size();
}

Result<void> commit_part(const std::filesystem::path& files, const PayloadKey& key,
                         std::uint64_t total) {
  auto folder = open_key_folder(files, key, false);
  if (!folder.ok()) return sys_error(folder.error);
  const std::string part_name = key.part_leaf();
  auto part = open_file_at(folder.value.get(), part_name, O_WRONLY);
  if (!part.ok()) return sys_error(part.error);
  auto size = plain_file_size(part.value.get());
  if (!size) return Error{size.error()};
  if (*size != total) {
    return Error{"the part is " + std::to_string(*size) + " bytes, not the " +
                 std::to_string(total) + " written"};
  }
  // The bytes must be on disk before the rename, or a power cut could leave the final name on a
  // file with missing contents.
  if (::fsync(part.value.get()) != 0) return sys_error(errno);
  if (const int error = part.value.close()) return sys_error(error);
  const int dir = folder.value.get();
  if (::renameat(dir, part_name.c_str(), dir, key.leaf().c_str()) != 0) return sys_error(errno);
  // Without this the rename itself may not survive a power cut, even though the bytes would.
  if (const int error = sync_folder(dir)) return sys_error(error);
  return {};
}

Result<void> abort_part(const std::filesystem::path& files, const PayloadKey& key) {
  auto folder = open_key_folder(files, key, false);
  if (!folder.ok()) return folder.failure().missing() ? Result<void>() : sys_error(folder.error);
  if (::unlinkat(folder.value.get(), key.part_leaf().c_str(), 0) != 0 && errno != ENOENT) {
    return sys_error(errno);
  }
  return {};
}

Result<void> read_stored(const std::filesystem::path& files, const PayloadKey& key,
                         std::uint64_t offset, std::uint32_t length, AnswerWriter& writer) {
  auto folder = open_key_folder(files, key, false);
  if (!folder.ok()) return sys_error(folder.error);
  auto file = open_file_at(folder.value.get(), key.leaf(), O_RDONLY);
  if (!file.ok()) return sys_error(file.error);
  auto size = plain_file_size(file.value.get());
  if (!size) return Error{size.error()};
  std::uint8_t size_field[8];
  store_u64(size_field, *size);
  // The size goes out before the range is looked at, so an offset at or past the end still answers
  // with the size alone. With a size of 1000, offset 900 and length 200, left is 100 and 100 bytes
  // follow.
  writer.write(size_field);
  const std::uint64_t left = offset < *size ? *size - offset : 0;
  const std::uint64_t count = std::min<std::uint64_t>(left, length);
  if (count == 0) return {};
  const int fd = file.value.get();
  return writer.write_with(static_cast<std::size_t>(count), [&](std::span<std::uint8_t> into) {
    return read_exactly(fd, offset, into);
  });
}

}  // namespace tg::transport
