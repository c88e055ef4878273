#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tg {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The number of UTF-16 units `text` takes (a character above U+FFFF counts 2), or nothing
// (npos) when `text` is not well-formed UTF-8.
[[nodiscard]] std::size_t utf16_length(std::string_view text) noexcept;

// `bytes` with each maximal ill-formed part replaced by one U+FFFD, as the WHATWG decoder does.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace tg
