#pragma once

// Content identities and content references. A content identity is the SHA-256 of a file's
// bytes as 64 lower-case hexadecimal digits; it names the file's bytes in the store and is a
// placeholder's identity. A content reference is the text that stands for a file wherever a text
// may hold either a note's words or a file: U+0000, "file:", the identity, ":", the size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tg::mirror::files {

inline constexpr std::string_view content_prefix{"\0file:", 6};

// Exactly 64 characters, each 0-9 or a-f.
[[nodiscard]] bool is_content_identity(std::string_view text) noexcept;

// The reference for `identity` and `size` ("\0file:" identity ":" size).
[[nodiscard]] std::string content_reference(std::string_view identity, std::uint64_t size);

// True when `text` begins with the six bytes of the prefix.
[[nodiscard]] bool is_content_reference(std::string_view text) noexcept;

// The identity part of a reference: after the prefix up to the next ":", or the whole rest.
[[nodiscard]] std::optional<std::string_view> content_identity_of(std::string_view text) noexcept;

// The size part of a reference: decimal digits after that ":", with an optional leading "+",
// within 64 bits; nothing when there is no second ":", or the part is empty or anything else.
[[nodiscard]] std::optional<std::uint64_t> content_size_of(std::string_view text) noexcept;

}  // namespace tg::mirror::files
