#pragma once

// Character rules shared by the texts the program hands to the desktop: sign-in links that a
// second start passes on and addresses that are opened with the default handler.

#include <string_view>

namespace tg::desktop {

// True when `text` holds a Unicode blank (U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), a control character (U+0000 to
// U+001F, U+007F to U+009F) or a double quote anywhere. Bytes that are not UTF-8 count too:
// such a text is never passed on.
[[nodiscard]] bool has_blank_control_or_quote(std::string_view text);

// True when `text` is well-formed UTF-8.
[[nodiscard]] bool is_utf8(std::string_view text);

// True when `text` begins with `prefix`, ASCII letters compared without case (no other
// folding). `prefix` is written in small letters.
[[nodiscard]] bool starts_with_folded(std::string_view text, std::string_view prefix);

}  // namespace tg::desktop
