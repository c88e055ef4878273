#pragma once

// The files methods: an upload is appended in slices to a part file beside where the stored
// file will be, and committed with one flush and one rename, so a stored file is there whole
// or not at all. Nothing of the store is kept in memory.
//
// Thread rule: any thread; nothing is locked. One writer per key is the page's to keep.

#include <cstdint>
#include <filesystem>

#include "transport/mod/answer.h"
#include "transport/mod/keys.h"
#include "base/result.h"

namespace tg::transport {

// Offset 0 starts the part (emptying an earlier one); any other offset must be the part's
// size. Answers the part's new length.
[[nodiscard]] Result<std::uint64_t> write_part(const std::filesystem::path& files,
                                               const PayloadKey& key, std::uint64_t offset,
                                               Bytes bytes);

// Turns a part of exactly `total` bytes into the stored file, replacing an earlier one.
[[nodiscard]] Result<void> commit_part(const std::filesystem::path& files, const PayloadKey& key,
                                       std::uint64_t total);

// Removes the part; a part that is not there counts as removed.
[[nodiscard]] Result<void> abort_part(const std::filesystem::path& files, const PayloadKey& key);

// Writes the stored file's size as a u64, then up to `length` of its bytes from `offset` on.
[[nodiscard]] Result<void> read_stored(const std::filesystem::path& files, const PayloadKey& key,
                                       std::uint64_t offset, std::uint32_t length,
                                       AnswerWriter& writer);

}  // namespace tg::transport
