#pragma once

// Hashing files to their content identity, and copying with verification. Files are read in
// pieces of 256 KiB and never held whole in memory. Every function here runs on the calling
// thread; retry waits sleep on it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/cloud_files.h"
#include "sys/handle.h"
#include "sys/placeholder_state.h"

namespace tg::mirror::files {

struct ContentHash {
  std::uint64_t size = 0;
  std::string identity;
  friend bool operator==(const ContentHash&, const ContentHash&) = default;
};

// Hashes the open file from its start to its end.
[[nodiscard]] sys::SysResult<ContentHash> hash_open_file(const sys::Handle& file);

// The contents of an open file that may be a placeholder: hashed when every byte is on disk;
// otherwise its placeholder identity, trusted without reading, when that is a content identity;
// else nothing.
[[nodiscard]] sys::SysResult<std::optional<ContentHash>> hash_present_file(
    const sys::Handle& file,
    const sys::PlaceholderReader& placeholders = sys::cloud_placeholders());

// Hashes the file at `path`, which another program may hold: opening is tried up to five times
// while it is busy (waiting 20, 40, 80, 160 and 320 ms). Nothing when it cannot be opened or read.
[[nodiscard]] std::optional<ContentHash> hash_file_at_path(std::string_view path);

// Copies `source` to the new file `destination` (which must not exist), hashing on the way, and
// flushes it to disk. When the bytes copied are not those `expected_identity` names, the
// destination is deleted and the copy fails with "the bytes changed while they were copied".
// Other failures answer the system's error and leave the destination as far as it was written.
struct CopyError {
  std::string text;
  bool changed = false;  // the bytes did not match; the destination is gone
};
[[nodiscard]] Result<std::uint64_t, CopyError> copy_verified(std::string_view source,
                                                             std::string_view destination,
                                                             std::string_view expected_identity);

}  // namespace tg::mirror::files
