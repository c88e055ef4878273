#pragma once

// What the program accepts from outside before it hands a text on: the sign-in link among a
// second start's arguments, the addresses it opens with the desktop's default handler, and
// the colours a page gives for a window's frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tg::desktop {

inline constexpr std::string_view kSignInPrefix = "tesselgrove://signed-in";
inline constexpr std::size_t kSignInLinkMax = 512;
inline constexpr std::size_t kAddressMax = 8192;

// The first argument, the program path included, that is at most 512 bytes, begins with
// "tesselgrove://signed-in" (ASCII case folded) and holds no blank, control character or
// double quote; none when no argument is one.
[[nodiscard]] std::optional<std::string> find_sign_in_link(std::span<const std::string> args);

// An http, https, mailto or tel address of at most 8192 bytes with something after the
// scheme, holding no blank, control character or double quote.
[[nodiscard]] bool is_openable_address(std::string_view text);

// "#rrggbb" (any number of leading "#", blanks around it trimmed) as red + green * 256 +
// blue * 65536; none for anything else.
[[nodiscard]] std::optional<std::uint32_t> parse_color(std::string_view text);

}  // namespace tg::desktop
