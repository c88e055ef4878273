#pragma once

// The scan's hash cache: a file is hashed again only when its id is new or its size, its
// modification time or its change time moved. The change time is in the key because a program
// can set a file's modification time back after writing it; no program can set the change time.
//
// An entry is trusted only when the file had been left alone for two seconds when it was hashed:
// a file written again within the grain of the file system's clock can keep all three values,
// and its newer bytes would otherwise hide behind the older hash for good.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sys/cloud_files.h"
#include "sys/placeholder_state.h"

namespace tg::mirror::files {

// How long a file must have been left alone before its hash is kept.
inline constexpr std::int64_t settle_ns = 2'000'000'000;

// What the scan's listing said of a file.
struct ListedFile {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write, nanoseconds since 1970-01-01 UTC
  std::int64_t changed_ns = 0;   // last change of contents or metadata
};

// Thread rule: any thread; the lock is held only to look up and to store, never while a file is
// read, so two scans may hash one file at once (the later store wins; both answers agree).
class HashCache {
 public:
  // The cached identity of `file_id` when its listing still matches.
  [[nodiscard]] std::optional<std::string> find(std::string_view file_id,
                                                const ListedFile& listed) const;
  void store(std::string_view file_id, const ListedFile& listed, std::string identity);
  [[nodiscard]] std::size_t size() const;

  // The clock the two-second rule reads (nanoseconds since 1970); tests move it.
  std::function<std::int64_t()> now_ns = wall_clock_ns;
  static std::int64_t wall_clock_ns();

 private:
  struct Entry {
    ListedFile listed;
    std::string identity;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The stored-files folder a shelf folder carries, and its hash cache. Entries are replaced,
// never removed; the cache lives as long as this record.
struct CarriedFiles {
  std::string store;  // the folder of stored file bytes, named by content identity
  std::uint64_t max_file_bytes = 0;
  HashCache hashes;
};

// The content reference of a file the scan listed, from the cache or by hashing it; nothing when
// the file is larger than `max_file_bytes`, cannot be opened or hashed, is not wholly on disk
// without a valid placeholder identity, or changed while it was hashed.
[[nodiscard]] std::optional<std::string> hash_scanned_file(
    CarriedFiles& carried, std::string_view file_id, std::string_view path,
    const ListedFile& listed,
    const sys::PlaceholderReader& placeholders = sys::cloud_placeholders());

}  // namespace tg::mirror::files
