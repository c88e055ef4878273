#pragma once

// Judging a batch of changes under the mirror root: does it hold a change the page must see?
// A pure function of the records, so that the rules are tested apart from the kernel.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "sys/folder_changes.h"

namespace tg::mirror::watch {

using sys::ChangeAction;
using sys::ChangeBatch;
using sys::ChangeRecord;

// The index of the first skipped name among `names` after the first (the shelf folder's name is
// never tested), or npos. Skipped: any name beginning with "." except ".trash" (any ASCII case)
// directly in the shelf folder, and "__pycache__", "node_modules" and "bower_components" in any
// ASCII case.
[[nodiscard]] std::size_t first_skipped_name(std::span<const std::string_view> names) noexcept;

// The names of a relative path, split at every "/"; empty names stay.
[[nodiscard]] std::vector<std::string_view> split_names(std::string_view path);

// Whether one record counts: a change directly in the root (a shelf folder itself, or any other
// top-level entry); a change with no skipped name in its path; or a skipped entry itself
// appearing, vanishing or changing its name (but not a mere modification of it).
[[nodiscard]] bool record_counts(const ChangeRecord& record);

// Whether a batch counts: once, however many of its records count; always when the system lost
// changes or the batch could not be read whole.
[[nodiscard]] bool batch_counts(const ChangeBatch& batch);

// Whether changes inside the folder at `path` (relative to the root) can ever count: false for a
// folder at or below a skipped name. Such folders are not watched.
[[nodiscard]] bool folder_is_watched(std::string_view path);

}  // namespace tg::mirror::watch
