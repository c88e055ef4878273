#pragma once

// The update's archive: a tar of the install folder (POSIX ustar with pax headers, or GNU tar's
// long names). It is read whole and checked entry by entry before anything is written: only
// regular files, folders and symbolic links that stay inside the folder are taken, and every
// entry lands below the folder it is unpacked into.
//
// Refused: absolute paths, any "..", a link that points out of the folder or passes through
// another link, an entry below a link or below a file, hard links, devices, pipes and any other
// kind, two entries of one path, a pax path or link target holding a NUL, a pax or GNU name that
// says one thing and carries another, lengths and sizes that do not fit, and broken headers.
//
// Thread rule: any thread.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tg::updates {

enum class EntryKind { file, folder, link };

struct ArchiveEntry {
  std::vector<std::string> path;  // components below the folder, none empty, "." or ".."
  EntryKind kind = EntryKind::file;
  bool executable = false;  // files only
  std::size_t offset = 0;   // of the contents in the archive (files only)
  std::size_t size = 0;
  std::string target;  // links only
};

struct ArchivePlan {
  // Folders (named or implied by a deeper entry) parents first, then files, then links.
  std::vector<ArchiveEntry> entries;
};

inline constexpr std::size_t kEntryBound = 100'000;
inline constexpr std::size_t kDepthBound = 64;
inline constexpr std::size_t kPathBound = 4096;

// A name as error texts show it: at most 200 bytes, each control character as "?".
[[nodiscard]] std::string shown(std::string_view name);

// The plan of a whole archive, or "the update's archive is refused: {reason}".
[[nodiscard]] Result<ArchivePlan> read_archive(std::span<const std::uint8_t> bytes);

// Writes the plan below the empty folder `folder_fd`, never following a link, never replacing
// an entry; each file and then each folder is flushed to disk. `after_entry` runs after each
// entry is written (tests stop a process there). A failure leaves what was written so far.
[[nodiscard]] Result<void> unpack(const ArchivePlan& plan, std::span<const std::uint8_t> bytes,
                                  int folder_fd,
                                  const std::function<void(std::size_t)>& after_entry = {});

}  // namespace tg::updates
