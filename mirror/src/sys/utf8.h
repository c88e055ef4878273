#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tg::mirror::sys {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The number of UTF-16 units `text` takes (a character above U+FFFF counts 2), or nothing
// (npos) when `text` is not well-formed UTF-8.
[[nodiscard]] std::size_t utf16_length(std::string_view text) noexcept;

// `text` with every byte sequence that is not well-formed UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

}  // namespace tg::mirror::sys
