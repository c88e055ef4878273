/*
 * Decodes UTF-8 one sequence at a time to check it, measure it in UTF-16 units or repair it. The
 * three public functions share one loop: sequence_at judges the bytes at an offset, and its length
 * moves the offset on. A length of 0 marks bad bytes, on which the first two give up and
 * to_valid_utf8 carries on.
 */
#include "sys/utf8.h"

#include <cstdint>

namespace tg::mirror::sys {
namespace {

// The length of the well-formed sequence at the start of `bytes` and its code point, or 0.
std::size_t sequence_at(std::string_view bytes, std::size_t at, std::uint32_t* point) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
  const std::size_t left = bytes.size() - at;
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    *point = lead;
    return 1;
  }
  std::size_t length;
  std::uint32_t value;
  std::uint32_t least;
  if ((lead & 0xE0) == 0xC0) {
    // least is the smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and
    // is refused below as overlong.
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *point = value;
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::uint32_t point;
  for (std::size_t at = 0; at < bytes.size();) {
    // ASCII runs are the common case of note text.
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = sequence_at(bytes, at, &point);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::size_t utf16_length(std::string_view text) noexcept {
  std::size_t units = 0;
  std::uint32_t point;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_at(text, at, &point);
    if (length == 0) return std::string_view::npos;
    units += point > 0xFFFF ? 2 : 1;
    at += length;
  }
  return units;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::uint32_t point;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_at(text, at, &point);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a sound character right after a bad byte survives. A cut-off
      // E2 82 therefore becomes two replacement characters.
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace tg::mirror::sys
