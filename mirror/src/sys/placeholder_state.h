#pragma once

// What the placeholder layer tells of an open file: whether it is a placeholder, whether every
// byte of it is on disk, its size and its placeholder identity. Hashing asks this seam so that a
// file whose bytes are not on disk is never read to learn what it holds.
//
// Until the placeholder layer is connected, `plain_files()` answers for ordinary files: never a
// placeholder, always wholly on disk.

#include <cstdint>
#include <string>

#include "sys/handle.h"

namespace tg::mirror::sys {

struct PlaceholderState {
  std::string identity;    // the placeholder's identity bytes; empty when it has none
  std::uint64_t size = 0;  // the end of file
  bool placeholder = false;
  bool present = true;  // every byte of the file is on disk
};

class PlaceholderReader {
 public:
  virtual ~PlaceholderReader() = default;
  // Thread rule: called from any thread at once.
  [[nodiscard]] virtual SysResult<PlaceholderState> state(const Handle& file) const = 0;
  // True when no file can be a placeholder, so nothing needs asking before a file is read.
  [[nodiscard]] virtual bool always_present() const noexcept { return false; }
};

// The reader for a folder without placeholders.
[[nodiscard]] const PlaceholderReader& plain_files() noexcept;

}  // namespace tg::mirror::sys
