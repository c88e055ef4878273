#pragma once

// Serving a placeholder from the stored files: the pieces a required range is sent in, and
// the checked read of a stored file.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "sys/handle.h"

namespace tg::mirror::hydrate {

inline constexpr std::uint64_t kPieceBytes = 1 << 20;
inline constexpr std::uint64_t kBlockBytes = 4096;
inline constexpr std::uint64_t kProgressEvery = 64ull << 20;

struct Piece {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const Piece&, const Piece&) = default;
};

// The pieces that send [offset, offset + length) of a file of `size` bytes: the first starts on
// a 4 KiB boundary at or before `offset`, every piece but the last is a whole number of 4 KiB
// blocks of at most `piece` bytes (rounded down to 4 KiB, at least 4 KiB), and the last ends at
// the required end or at the file's end, whichever comes first. No pieces when `offset` is at
// or past that end.
[[nodiscard]] std::vector<Piece> transfer_ranges(std::uint64_t offset, std::uint64_t length,
                                                 std::uint64_t size, std::uint64_t piece);

// A failed fetch is answered over its range widened to 4 KiB alignment.
[[nodiscard]] Piece widened_range(std::uint64_t offset, std::uint64_t length) noexcept;

// Why serving from the store failed. `set_aside` is true when the stored file is there but is
// not the placeholder's bytes (wrong size or digest): it was moved aside for the store to sweep.
struct StoreFailure {
  std::string text;
  bool set_aside = false;
};

// What `transfer_from_store` needs of the fetch and where its pieces go.
struct StoreRead {
  const sys::Handle* store = nullptr;  // the stored-bytes folder, held open
  std::string sha256;
  std::uint64_t file_size = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Called while hashing each time another 64 MiB were read, so that the request stays alive.
  std::function<void()> progress;
  // Sends one piece; answers the platform's failure text, or nothing when it was taken.
  std::function<std::optional<std::string>(std::span<const std::byte> bytes, std::uint64_t offset)>
      send;
};

// Checks the stored file named `sha256` (a plain file, opened without following a link, of the
// placeholder's size and with that digest) and sends the required range in pieces of at most
// 1 MiB, then marks the stored file as just used. Answers the bytes sent. The range's last
// block (at most 4 KiB) is a piece of its own; with more than one piece, the hash runs on a
// thread of its own beside the sending of all pieces but that last, which goes only once the
// digest agrees: the filter makes nothing readable before the range is complete, so no program
// sees an unchecked byte. A stored file of the wrong size (before any byte is sent) or digest
// (before the last piece) is renamed aside to a name ending ".part" that the store sweeps.
[[nodiscard]] Result<std::uint64_t, StoreFailure> transfer_from_store(const StoreRead& read);

}  // namespace tg::mirror::hydrate
