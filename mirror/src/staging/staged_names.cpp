/*
 * Builds and reads back the '~'-separated names used in staging, for staged entries and for
 * temporary ones beginning with "tmp~". The parsers split at tildes, so they depend on the id
 * checks, which keep '~' out of ids and keep a shelf from being called "tmp". The builders do not
 * run those checks themselves, so ids must be checked beforehand. A staged name ends in the file
 * name, shortened to what the fields before it leave free.
 */
#include "staging/staged_names.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tg::mirror::staging {
namespace {

// Applied to bytes and to UTF-16 units alike, since file systems differ in which of the two they
// count.
constexpr std::size_t name_limit = 255;

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Empty text passes, so a caller that needs digits must check the length as well.
bool is_hex(std::string_view text) noexcept {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// One character of a name: its bytes and the UTF-16 units it takes. A byte that does not start
// a well-formed character stands for itself, one unit.
struct Piece {
  std::size_t bytes;
  std::size_t units;
};

// A sequence that is cut short or lacks a continuation byte counts as one byte, so a caller's
// position always advances and never passes the end. Four-byte characters take two units, a
// surrogate pair in UTF-16.
Piece piece_at(std::string_view text, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = lead <= 0xEF ? 3 : 1;
  } else if (lead >= 0xC2) {
    length = 2;
  }
  if (length == 1 || at + length > text.size()) return {1, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return {1, 1};
  }
  return {length, length == 4 ? 2u : 1u};
}

std::size_t units_of(std::string_view text) noexcept {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Piece piece = piece_at(text, at);
    units += piece.units;
    at += piece.bytes;
  }
  return units;
}

}  // namespace

bool is_shelf_id(std::string_view text) noexcept {
  if (text.empty() || text.size() > 32) return false;
  for (const char c : text) {
    if (!is_ascii_alnum(c)) return false;
  }
  // All characters are letters or digits by now, so setting bit 0x20 only lowers letters: 'T'
  // (0x54) becomes 't' (0x74). A shelf called "tmp" would make its staged names read as temporary
  // ones.
  if (text.size() == 3 && (text[0] | 0x20) == 't' && (text[1] | 0x20) == 'm' &&
      (text[2] | 0x20) == 'p') {
    return false;
  }
  return true;
}

// A '~' would shift the fields that `parse_staged_name` splits, and a slash would break the name
// into path components.
bool is_stageable_note_id(std::string_view note) noexcept {
  if (note.empty()) return false;
  for (const char c : note) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == '~' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::string temp_name(std::string_view shelf_id, std::string_view tag) {
  std::string name = "tmp~";
  name += shelf_id;
  name += '~';
  name += tag;
  return name;
}

// With an ASCII prefix of 149 characters, 106 are left: a 120-character name ending in ".md" keeps
// 103 characters of its stem and the extension.
std::string shortened_file_name(std::string_view prefix, std::string_view file_name) {
  const std::size_t prefix_units = units_of(prefix);
  const std::size_t unit_budget = prefix_units > name_limit ? 0 : name_limit - prefix_units;
  const std::size_t byte_budget = prefix.size() > name_limit ? 0 : name_limit - prefix.size();
  if (units_of(file_name) <= unit_budget && file_name.size() <= byte_budget) {
    return std::string(file_name);
  }
  std::string_view extension;
  // A leading dot starts no extension, and one that takes half the budget or more is cut like the
  // rest of the name.
  if (const std::size_t dot = file_name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    const std::string_view candidate = file_name.substr(dot);
    if (units_of(candidate) < unit_budget / 2 && candidate.size() < byte_budget / 2) {
      extension = candidate;
    }
  }
  const std::string_view stem = file_name.substr(0, file_name.size() - extension.size());
  const std::size_t units_left = unit_budget - units_of(extension);
  const std::size_t bytes_left = byte_budget - extension.size();
  std::size_t units = 0;
  std::size_t end = 0;
  // Advances by whole characters, so the cut does not split a well-formed UTF-8 sequence.
  while (end < stem.size()) {
    const Piece piece = piece_at(stem, end);
    if (units + piece.units > units_left || end + piece.bytes > bytes_left) break;
    units += piece.units;
    end += piece.bytes;
  }
  std::string shortened(stem.substr(0, end));
  while (!shortened.empty() && (shortened.back() == '.' || shortened.back() == ' ')) {
    shortened.pop_back();
  }
  if (shortened.empty()) shortened = "note";
  shortened += extension;
  return shortened;
}

std::string staged_name(std::string_view shelf_id, std::string_view note_id,
                        std::string_view digest, std::string_view tag, std::string_view file_name) {
  std::string name;
  name.reserve(name_limit);
  name += shelf_id;
  name += '~';
  name += note_id;
  name += '~';
  name += digest;
  name += '~';
  name += tag;
  name += '~';
  // The argument is the prefix with its last '~', as the call returns before anything is appended.
  name += shortened_file_name(name, file_name);
  return name;
}

// "tmp~Ab1~9f" gives "Ab1"; "tmp~Ab1~" is refused because its tag is empty.
std::optional<std::string> parse_temp_name(std::string_view name) {
  if (name.substr(0, 4) != "tmp~") return std::nullopt;
  const std::string_view rest = name.substr(4);
  const std::size_t tilde = rest.find('~');
  if (tilde == std::string_view::npos || tilde + 1 >= rest.size()) return std::nullopt;
  const std::string_view shelf = rest.substr(0, tilde);
  if (!is_shelf_id(shelf)) return std::nullopt;
  return std::string(shelf);
}

// Only the first four tildes separate fields, so a file name may hold more of them: a name ending
// in "~t1~a~b.md" yields tag "t1" and file name "a~b.md".
std::optional<StagedName> parse_staged_name(std::string_view name) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (fields.size() < 4) {
    const std::size_t tilde = name.find('~', at);
    if (tilde == std::string_view::npos) return std::nullopt;
    fields.push_back(name.substr(at, tilde - at));
    at = tilde + 1;
  }
  fields.push_back(name.substr(at));
  if (!is_shelf_id(fields[0]) || fields[1].empty() || fields[3].empty() || fields[4].empty()) {
    return std::nullopt;
  }
  if ((fields[2].size() != 32 && fields[2].size() != 64) || !is_hex(fields[2])) {
    return std::nullopt;
  }
  return StagedName{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                    std::string(fields[3]), std::string(fields[4])};
}

}  // namespace tg::mirror::staging
