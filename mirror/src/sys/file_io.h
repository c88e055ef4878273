#pragma once

// Reading and writing whole files. Reads start from the file's beginning whatever the handle's
// position; writes make new files only and reach the disk before they answer.
//
// Every function here may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/handle.h"
#include "sys/sha256.h"

namespace tg::mirror::sys {

// Piece sizes: hashing reads, whole-file reads, writes.
inline constexpr std::size_t hash_piece_bytes = 262'144;
inline constexpr std::size_t read_piece_bytes = 65'536;
inline constexpr std::size_t write_piece_bytes = 1'048'576;

// Reads the open file from its start to its end, adding each piece's length to `count` and
// feeding it to `digest`.
[[nodiscard]] SysResult<void> read_whole_file(const Handle& handle, std::uint64_t& count,
                                              Sha256& digest);

// No bound on a whole-file read.
inline constexpr std::uint64_t no_read_limit = ~std::uint64_t{0};

// All the bytes of the open file, from its start, but never more than `limit` + 1 of them: a
// file that grows while it is read stops the read one byte past the bound, so a caller that
// finds more than `limit` bytes knows the file is too large without holding all of it.
// `expected_size`, when given, is the size the caller just read from the file's metadata: the
// first read asks for one byte more, and when exactly that size comes back the file ends there
// and no further read is made.
[[nodiscard]] SysResult<std::string> read_all_from_start(
    const Handle& handle, std::uint64_t limit = no_read_limit,
    std::optional<std::uint64_t> expected_size = std::nullopt);

// Reads up to `count` bytes at `offset`; 0 at the end of the file.
[[nodiscard]] SysResult<std::size_t> read_at(const Handle& handle, void* buffer, std::size_t count,
                                             std::uint64_t offset);

// One write of up to `count` bytes at the file's position; answers how many it took (0 when the
// system took none without saying why).
[[nodiscard]] SysResult<std::size_t> write_some(const Handle& handle, const void* bytes,
                                                std::size_t count);

// Sets the open file's modification time to now (its owner or a writer may).
[[nodiscard]] SysResult<void> touch_now(const Handle& handle);

// Flushes the open file and the folder that holds it to disk.
[[nodiscard]] SysResult<void> flush_file(const Handle& handle);

// Opens a file to read it while another program may hold it: opening is tried up to five times
// while the file is busy (a sharing or lock violation), waiting 20, 40, 80, 160 and 320 ms (also
// after the fifth try). Any other failure answers at once.
[[nodiscard]] SysResult<Handle> open_when_free(std::string_view path);

// A note file's words: its text when the bytes are UTF-8; `not_text` when they are not;
// `unreadable` when the file cannot be opened or read.
struct NoteText {
  enum class Kind { text, not_text, unreadable };
  Kind kind = Kind::unreadable;
  std::string text;
};
// Opening is tried up to five times while another program holds the file (sharing or lock
// violation), waiting 20, 40, 80, 160 and 320 ms; any other failure answers at once.
[[nodiscard]] NoteText read_note_text(std::string_view path);

// Creates the file `path` (it must not exist), writes all of `bytes` and flushes the file and
// its folder to disk. A failure after the create leaves the partial file in place.
[[nodiscard]] SysResult<void> write_durably(std::string_view path, std::string_view bytes);

}  // namespace tg::mirror::sys
