#pragma once

// A placeholder's record, kept in the names of `user.*` extended attributes.
//
// Linux checks read permission before an attribute's value is read, and none before the names
// are listed; a dehydrated placeholder denies reading, so its record must be readable from the
// names alone. Each field is one attribute name with an empty value:
//
//   user.tg.<field><sequence>.<value>
//
// A field changes by adding its name with the next sequence number and then removing the old
// one, so a crash between the two leaves both and the higher number wins: every change of one
// field is one step. Fields: `i` identity (hexadecimal; its presence makes the file a
// placeholder), `p` pin state, `s` the in-sync stamp (size and modification time the file had
// when it was marked, or "n"), `r` present ranges ("*" every byte, "" none, else
// "start-end,..." in decimal, end exclusive), `z` logical size, `m` the mode programs are shown.
//
// Names are at most 255 bytes, so an identity is at most `kMaxIdentity` bytes and a list of
// ranges that would not fit is shortened by dropping ranges (calling less present is safe).
//
// Thread rule: any thread; the caller serialises changes of one file.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloudfiles/error.h"

namespace tg::cloudfiles {

inline constexpr std::size_t kMaxIdentity = 100;

enum class Pin : std::uint8_t { unspecified = 0, pinned = 1, unpinned = 2 };

struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  friend bool operator==(const Range&, const Range&) = default;
};

struct Stamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct Record {
  std::string identity;  // bytes
  Pin pin = Pin::unspecified;
  std::optional<Stamp> in_sync;  // absent: not marked in sync
  bool all_present = true;       // every byte on disk; else `ranges` tells which are
  std::vector<Range> ranges;
  std::uint64_t size = 0;  // logical size
  mode_t shown_mode = 0644;
};

// Which fields a change writes.
enum Field : unsigned {
  f_identity = 1,
  f_pin = 2,
  f_sync = 4,
  f_ranges = 8,
  f_size = 16,
  f_mode = 32,
  f_all = 63,
};

// The record of the file open as `fd` (any descriptor, O_PATH included); Cond::not_a_placeholder
// when it has none.
[[nodiscard]] CfResult<Record> read_record(int fd);
// The record of the entry `name` in the folder open as `dir` (a final link is itself), read
// without opening the entry; an error with ENOSYS where the kernel cannot list by name.
[[nodiscard]] CfResult<Record> read_record_at(int dir, const char* name);

// The record of the entry `name` in `dir` read by its name, for a caller that has seen the entry
// as `seen` (by `fstat` of a descriptor it holds, or `fstatat` of the name): answered only when
// the name still reaches that inode with that change time once the record is read (every change
// of a record or of the bytes moves it), so record and attributes belong together. An error with
// ESTALE when the entry changed meanwhile, ENOSYS where the kernel cannot list by name: the
// caller then reads the record through a descriptor.
[[nodiscard]] CfResult<Record> read_record_as_seen(int dir, const char* name,
                                                   const struct stat& seen);

// Writes the fields of `fields` from `record`, one step each, in the order: mode, size, pin,
// ranges, sync, identity (the identity last, so that a file becomes a placeholder only when the
// rest is in place).
[[nodiscard]] CfResult<void> write_fields(int fd, const Record& record, unsigned fields);

// Removes every record name (the file is plain afterwards).
[[nodiscard]] CfResult<void> remove_record(int fd);

// The stamp of the file as it is now.
[[nodiscard]] CfResult<Stamp> stamp_of(int fd);

// True when every byte below the logical size is present by `record`.
[[nodiscard]] bool wholly_present(const Record& record) noexcept;

// Helpers for tests and the layer's own files.
[[nodiscard]] std::string encode_ranges(const std::vector<Range>& ranges, std::size_t limit);
[[nodiscard]] std::optional<std::vector<Range>> decode_ranges(std::string_view text);

}  // namespace tg::cloudfiles
