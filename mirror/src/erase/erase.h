#pragma once

// Erasing a shelf's folder when the shelf leaves the mirror. What the mirror owns and can prove
// (files whose contents still hash to what the service holds, folders it made) is deleted for
// good; too-big entries the user agreed to lose are deleted for good; everything else goes with
// the folder to the Trash, where a file manager can restore it. Nothing a person made is ever
// destroyed on a guess: with no Trash to take it, the folder is kept.
//
// `erase_plan` only reads. Both run on the calling thread, without locks of their own.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "sys/cloud_files.h"
#include "sys/placeholder_state.h"

namespace tg::mirror::erase {

// What the mirror owns in a shelf's folder, by entry id (32 lower-case hexadecimal digits).
struct Owned {
  std::map<std::string, std::string, std::less<>> files;  // id -> content identity
  std::set<std::string, std::less<>> dirs;
};

struct TooBig {
  std::string path;  // relative to the shelf's folder, components joined with "/"
  std::uint64_t bytes = 0;
  friend bool operator==(const TooBig&, const TooBig&) = default;
};

struct ErasePlan {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> hidden;  // at most `max_hidden_listed`, sorted by their bytes
  std::uint64_t more_hidden = 0;
  std::uint64_t only = 0;
  std::vector<TooBig> too_big;
};

struct EraseOutcome {
  std::uint64_t deleted = 0;
  std::uint64_t deleted_for_good = 0;
  bool recycled = false;
};

// An entry that erasing would send to the Trash as a whole.
struct RecycleItem {
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t allocated = 0;  // each file's size taken up to the next 4,096 bytes
};

inline constexpr std::size_t max_hidden_listed = 8;
// Folders nested deeper than this are refused rather than walked.
inline constexpr int max_depth = 512;

// The items that do not fit a Trash of `capacity` bytes, largest first. No capacity: none;
// capacity 0: all.
[[nodiscard]] std::vector<TooBig> pick_too_big(std::vector<RecycleItem> items,
                                               std::optional<std::uint64_t> capacity);

// Measures the folder `folder` (an absolute path) and says what erasing would do. A folder
// that is not there gives an empty plan.
[[nodiscard]] Result<ErasePlan> erase_plan(const std::string& folder, const Owned& owned,
                                           std::optional<std::uint64_t> capacity);

// Erases the folder. `for_good` holds paths as a plan's `too_big` reports them; only those
// that are too big at this moment are deleted for good. The Trash is the user's (see trash.h).
[[nodiscard]] Result<EraseOutcome> erase_shelf_folder(
    const std::string& folder, const Owned& owned, const std::vector<std::string>& for_good,
    std::optional<std::uint64_t> capacity,
    const sys::PlaceholderReader& placeholders = sys::cloud_placeholders());

}  // namespace tg::mirror::erase
