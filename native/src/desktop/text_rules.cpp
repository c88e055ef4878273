/*
 * Decodes text one code point at a time and tests it against fixed rules. Both scans pass their
 * cursor to next_code_point, which moves it only on success, so the first malformed sequence has
 * to end the scan. Empty text holds nothing to refuse and counts as UTF-8. The prefix test
 * compares bytes and decodes nothing.
 */
#include "desktop/text_rules.h"

#include <cstdint>

namespace tg::desktop {
namespace {

bool refused_code_point(std::uint32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // controls, blank, tab, breaks
  if (c == 0x22 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `at`, moving `at` past it; none for a byte sequence that is not UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
bool next_code_point(std::string_view text, std::size_t& at, std::uint32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t value = 0;
  // The smallest value that needs this many bytes. It exposes overlong forms: C0 80 decodes to 0,
  // though two bytes must reach 0x80.
  std::uint32_t least = 0;
  if (lead < 0x80) {
    out = lead;
    ++at;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return false;
  }
  // Callers keep `at` below the size, so the subtraction cannot wrap.
  if (text.size() - at < length) return false;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: C2 A0 gives 2, then 2 * 64 + 32 = 0xA0.
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  out = value;
  at += length;
  return true;
}

}  // namespace

bool has_blank_control_or_quote(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t c = 0;
    if (!next_code_point(text, at, c) || refused_code_point(c)) return true;
  }
  return false;
}

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t c = 0;
    if (!next_code_point(text, at, c)) return false;
  }
  return true;
}

bool starts_with_folded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    // Only `text` is folded, so a capital in `prefix` would never match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace tg::desktop
