#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tg {

namespace {

// Length of the well-formed sequence at p, or 0 when none starts there; `*prefix` gets the
// length of its longest well-formed beginning (at least 1), the part one U+FFFD replaces.
std::size_t sequence_at(const std::uint8_t* p, const std::uint8_t* end,
                        std::size_t* prefix) noexcept {
  const std::uint8_t b = *p;
  *prefix = 1;
  if (b < 0x80) return 1;
  int extra;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (end - p < 2 || p[1] < lo || p[1] > hi) return 0;
  *prefix = 2;
  for (int i = 2; i <= extra; ++i) {
    if (end - p <= i || (p[i] & 0xC0) != 0x80) return 0;
    *prefix = static_cast<std::size_t>(i) + 1;
  }
  return static_cast<std::size_t>(extra) + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Eight ASCII bytes at a time: most text is mostly ASCII.
    if (end - p >= 8) {
      std::uint64_t eight;
      std::memcpy(&eight, p, 8);
      if ((eight & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    std::size_t prefix;
    const std::size_t n = sequence_at(p, end, &prefix);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::size_t utf16_length(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  std::size_t units = 0;
  while (p < end) {
    std::size_t prefix;
    const std::size_t n = sequence_at(p, end, &prefix);
    if (n == 0) return std::string_view::npos;
    units += n == 4 ? 2 : 1;  // four bytes carry exactly the characters above U+FFFF
    p += n;
  }
  return units;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* p = begin;
  const auto* end = p + bytes.size();
  while (p < end) {
    std::size_t prefix;
    const std::size_t n = sequence_at(p, end, &prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      p += prefix;
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(p - begin), n));
      p += n;
    }
  }
  return out;
}

}  // namespace tg
