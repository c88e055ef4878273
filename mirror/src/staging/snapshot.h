#pragma once

// What a scan of a shelf folder answers: a snapshot of every folder and file in it keyed by entry
// id, when the folder held still while it was walked; otherwise busy, or why it cannot be walked.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>

namespace tg::mirror::staging {

// Parents: "@root" for entries directly in the shelf folder, "@trash" for entries directly in its
// top-level `.trash`, otherwise the id of the folder that holds the entry. Names are texts (bytes
// that are not UTF-8 read as U+FFFD).
struct SnapshotDir {
  std::string parent;
  std::string name;
  bool hidden = false;  // the skip rules hide it
  bool left = false;    // the skip rules leave it out: its contents are not walked
};

struct SnapshotFile {
  std::string parent;
  std::string name;
  std::optional<std::string> text;  // a note's words, or a carried file's content reference
  bool note = false;                // the scan took its contents into account
  bool large = false;               // a carried file above the largest size the store takes
  bool hidden = false;
  bool left = false;
  bool pending = false;  // a placeholder not marked in sync
  // A note's stamp (its size, last write and last change), written only for a note read whole
  // whose last change is old enough that a later write must move it (see `stamp_settle_ns`).
  std::string stamp;
  // The note still has the stamp the page named for it: its words were not read and `text` is
  // empty; the page has them.
  bool same = false;
};

struct Snapshot {
  std::map<std::string, SnapshotDir> dirs;  // in ascending byte order of the ids
  std::map<std::string, SnapshotFile> files;
};

struct ScanQuiet {
  std::string root;  // the shelf folder's own id
  Snapshot snapshot;
};
struct ScanBusy {};
struct ScanUnavailable {
  std::string reason;  // "missing", "unreadable: {}", "unwatchable: {}", "moved", "replaced"
};
using ScanOutcome = std::variant<ScanQuiet, ScanBusy, ScanUnavailable>;

// The stamps the page holds for notes it has the words of, by entry id. A note whose id and stamp
// are here is listed without its words (`same`).
using KnownStamps = std::unordered_map<std::string, std::string>;

// A file's change time is taken from a clock that ticks coarsely, so a second write within the
// tick of the first leaves size and times alone. A stamp is given only once the file's last change
// is this much older than the scan's start, when any later write must move it.
inline constexpr std::int64_t stamp_settle_ns = 2'000'000'000;

// Bounds on one walk over what others put on disk. A tree beyond them answers unavailable.
inline constexpr std::size_t scan_entry_limit = 2'000'000;
inline constexpr std::size_t scan_depth_limit = 256;
// A note file larger than this is listed with no text: nothing sensible edits such a note.
inline constexpr std::uint64_t scan_note_limit = 64ull << 20;

}  // namespace tg::mirror::staging
