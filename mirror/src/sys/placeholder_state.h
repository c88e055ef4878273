#pragma once

// What the placeholder layer tells of an open file: whether it is a placeholder, whether every
// byte of it is on disk, its size and its placeholder identity. Hashing asks this seam so that a
// file whose bytes are not on disk is never read to learn what it holds.
//
// `plain_files()` answers where no file can be a placeholder (a tree the layer never touched):
// never a placeholder, always wholly on disk, and nothing asked of the file's attributes. The
// default everywhere is the layer's reader, so that a placeholder whose bytes are absent is never
// read as zeros (root passes any mode) nor hashed. A folder it serves answers
// through `cloud_placeholders()` (sys/cloud_files.h), and makes placeholders through
// `files::cloud_placeholder_maker()` (files/marking.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/handle.h"

namespace tg::mirror::sys {

struct PlaceholderState {
  std::string identity;    // the placeholder's identity bytes; empty when it has none
  std::uint64_t size = 0;  // the end of file
  bool placeholder = false;
  bool present = true;  // every byte of the file is on disk
  friend bool operator==(const PlaceholderState&, const PlaceholderState&) = default;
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

// Making placeholders: the other half of the seam. A shelf folder opened while the mirror is
// connected makes new, moved and restored entries placeholders through it; one opened while
// disconnected never calls it. Paths are those of the tree the placeholder layer serves from,
// never of its mount.
class PlaceholderMaker {
 public:
  enum class Kind {
    file,    // a file known by its content identity
    note,    // a note's words: no identity, kept on disk
    folder,  // a folder
  };
  virtual ~PlaceholderMaker() = default;
  // Makes the entry at `path` a placeholder of `kind` (`identity` for a file only).
  [[nodiscard]] virtual SysResult<void> convert(std::string_view path, Kind kind,
                                                std::string_view identity) const = 0;
  // Creates, at the new path `path`, a placeholder of a file with `identity` and `size`, marked
  // in sync, whose bytes are not on disk.
  [[nodiscard]] virtual SysResult<void> create(std::string_view path, std::string_view identity,
                                               std::uint64_t size) const = 0;
};

// The maker for a folder without placeholders: every call fails as unsupported (Win32 50).
[[nodiscard]] const PlaceholderMaker& no_placeholders() noexcept;

}  // namespace tg::mirror::sys
