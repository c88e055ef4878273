#pragma once

// Marking files in sync, making entries placeholders and dropping a file's bytes: the placeholder
// decisions that confirm, apply and the scan share. These hash, so they live beside the hashing;
// the placeholder layer itself is reached through sys/cloud_files.h.
//
// Every change is guarded by the size and modification time the file had when it was examined,
// re-checked under a write lease just before acting (Linux has no sharing modes): a file written
// meanwhile is `left`, one open elsewhere `busy`.
//
// Every function here may run on any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "files/hashing.h"
#include "sys/cloud_files.h"

namespace tg::mirror::files {

struct EntryCheck {
  sys::PlaceholderState state;
  std::optional<ContentHash> content;
  sys::Handle handle;
  std::uint64_t seen_size = 0;  // the stamp taken before the content was read
  std::int64_t seen_mtime_ns = 0;
};

// Opens `path` (for writing where the mode lets us, else for reading, else for its metadata),
// checks it is still the entry `expected_id` names, and reads its state and content. A missing
// entry is `left`, one held by a lock `busy`, anything else that fails `failed`.
[[nodiscard]] std::variant<EntryCheck, sys::ConfirmOutcome> inspect_entry(
    std::string_view path, std::optional<std::string_view> expected_id);

using Decide = sys::MarkDecision (*)(const sys::PlaceholderState&,
                                     const std::optional<std::string>&, std::string_view);

// Marks the file at `path` in sync keeping `identity`, as `decide` says.
[[nodiscard]] sys::ConfirmOutcome update_placeholder(std::string_view path,
                                                     std::string_view identity,
                                                     std::optional<std::string_view> expected_id,
                                                     Decide decide);

// Pins a note file and marks it in sync, removing its identity: only a placeholder wholly on disk
// whose content is `sha256`.
[[nodiscard]] sys::ConfirmOutcome pin_and_mark_in_sync(std::string_view path,
                                                       std::string_view file_id,
                                                       std::string_view sha256);

enum class PlaceholderKind { folder, note, file };
// Makes the entry at `path` a placeholder; best effort, nothing is reported.
void convert_to_placeholder(std::string_view path, PlaceholderKind kind,
                            std::string_view identity = {});

// Drops the bytes of the file at `path` when it is unpinned, in sync, has bytes on disk, and the
// stored files hold the same bytes (`store_probe` answers for an identity). True when they were
// dropped, false when the file was left, or the error.
using StoreProbeFn = std::function<sys::StoreProbe(std::string_view identity)>;
[[nodiscard]] sys::SysResult<bool> dehydrate_file(std::string_view path,
                                                  const StoreProbeFn& store_probe);

// The maker of a folder served by the placeholder layer (sys/placeholder_state.h's seam).
[[nodiscard]] const sys::PlaceholderMaker& cloud_placeholder_maker() noexcept;

}  // namespace tg::mirror::files
