/*
 * Decides whether a string may name a stored file. The key is cut at its slashes, and the pieces
 * must match one of two shapes in full. Because the hex piece and the name piece are held to short
 * character lists, a key that passes has no empty piece and no dot folder.
 */
#include "transport/mod/keys.h"

#include <vector>

namespace tg::transport {
namespace {

bool is_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool is_further_name(std::string_view name) noexcept {
  // A name ending in ".part" is refused because part_leaf() adds that ending: "a.part" would
  // collide with the part of "a".
  if (name.empty() || name == "." || name == ".." || is_part_name(name)) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = text.find('/', from);
    // With no slash left, the count is huge and substr stops at the text's end. Empty pieces are
    // kept, so "b/" gives "b" and "".
    parts.push_back(text.substr(from, slash - from));
    if (slash == std::string_view::npos) return parts;
    from = slash + 1;
  }
}

}  // namespace

bool is_content_hex(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_part_name(std::string_view name) noexcept {
  return name.size() >= 5 && name.ends_with(".part");
}

Result<PayloadKey> check_payload_key(std::string key) {
  const auto parts = split(key);
  const bool bytes_key = parts.size() == 2 && parts[0] == "b" && is_content_hex(parts[1]);
  const bool further_key =
      parts.size() == 3 && parts[0] == "t" && is_content_hex(parts[1]) && is_further_name(parts[2]);
  if (!bytes_key && !further_key) return Error{"not a stored payload's key: " + key};
  PayloadKey checked{{},
                     std::string(parts[0]),
                     std::string(parts[1]),
                     further_key ? std::string(parts[2]) : std::string()};
  // Moved last: the pieces are views into `key` and must be copied before it is emptied.
  checked.text = std::move(key);
  return checked;
}

}  // namespace tg::transport
