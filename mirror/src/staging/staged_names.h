#pragma once

// The names the mirror gives entries of the staging folder. Everything about an entry is in its
// name:
//   temporary entry (new contents on their way into a shelf):  tmp~{shelf}~{tag}
//   staged entry (a file moved out of a shelf):  {shelf}~{note}~{digest}~{tag}~{file name}
// The digest is a content identity (64 hexadecimal digits) for a file known by its contents, or
// the short digest (32) of a note's expected text. Names are unique through the tag alone.

#include <optional>
#include <string>
#include <string_view>

namespace tg::mirror::staging {

// 1 to 32 ASCII letters or digits, and not "tmp" in any letter case.
[[nodiscard]] bool is_shelf_id(std::string_view text) noexcept;

// A note id that may stand in a staged name: not empty, without "/", "\", "~" or a control
// character (which a file name must not carry either).
[[nodiscard]] bool is_stageable_note_id(std::string_view note) noexcept;

[[nodiscard]] std::string temp_name(std::string_view shelf_id, std::string_view tag);

// The staged name, its file name shortened so that the whole name fits both 255 UTF-16 units
// (so that it can be carried to a platform that counts so) and 255 UTF-8 bytes (what a name may
// hold here): each character is counted against both budgets. A name that fits is kept as it
// is; a shortened one keeps a short extension, loses trailing dots and blanks, and becomes
// "note" when nothing is left of its stem.
[[nodiscard]] std::string staged_name(std::string_view shelf_id, std::string_view note_id,
                                      std::string_view digest, std::string_view tag,
                                      std::string_view file_name);

// The file name as `staged_name` would keep it after the given prefix (the first four fields
// with their separators).
[[nodiscard]] std::string shortened_file_name(std::string_view prefix, std::string_view file_name);

// The shelf id of a temporary name, or nothing.
[[nodiscard]] std::optional<std::string> parse_temp_name(std::string_view name);

struct StagedName {
  std::string shelf_id;
  std::string note_id;
  std::string digest;
  std::string tag;
  std::string file_name;
  friend bool operator==(const StagedName&, const StagedName&) = default;
};
// The five fields of a staged name, or nothing.
[[nodiscard]] std::optional<StagedName> parse_staged_name(std::string_view name);

}  // namespace tg::mirror::staging
