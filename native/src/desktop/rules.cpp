/*
 * Filters for text that comes from outside, each answering with a usable value or a refusal. Links
 * and addresses pass a byte limit, a prefix test that ignores ASCII case and the character check
 * shared through text_rules; a colour is trimmed and then decoded digit by digit. No state is kept
 * between calls, so their order does not matter.
 */
#include "desktop/rules.h"

#include <array>

#include "desktop/text_rules.h"

namespace tg::desktop {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the blank character at the start (or, with `from_end`, the end) of `text`;
// zero when there is none. Only blanks count, in their UTF-8 forms.
std::size_t blank_at(std::string_view text, bool from_end) {
  static constexpr std::array<std::string_view, 25> kBlanks = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view blank : kBlanks) {
    if (from_end ? text.ends_with(blank) : text.starts_with(blank)) return blank.size();
  }
  return 0;
}

}  // namespace

std::optional<std::string> find_sign_in_link(std::span<const std::string> args) {
  // An argument that fails a test is skipped, so a valid link after it is still found; it is
  // returned as written, capitals included.
  for (const std::string& arg : args) {
    if (arg.size() > kSignInLinkMax) continue;
    if (!starts_with_folded(arg, kSignInPrefix)) continue;
    if (has_blank_control_or_quote(arg)) continue;
    return arg;
  }
  return std::nullopt;
}

bool is_openable_address(std::string_view text) {
  if (text.size() > kAddressMax) return false;
  bool scheme = false;
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    // Strictly longer, so that a bare "tel:" is refused.
    if (text.size() > prefix.size() && starts_with_folded(text, prefix)) scheme = true;
  }
  return scheme && !has_blank_control_or_quote(text);
}

std::optional<std::uint32_t> parse_color(std::string_view text) {
  // Blanks go before the "#" signs, so "# ff8000" fails: the blank left behind makes seven bytes.
  for (std::size_t n; (n = blank_at(text, false)) != 0;) text.remove_prefix(n);
  for (std::size_t n; (n = blank_at(text, true)) != 0;) text.remove_suffix(n);
  while (text.starts_with('#')) text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  std::uint32_t channels[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    channels[i] = static_cast<std::uint32_t>(high * 16 + low);
  }
  // "#ff8000" gives the channels 255, 128 and 0, so 255 + 128 * 256 = 33023.
  return channels[0] + channels[1] * 256 + channels[2] * 65536;
}

}  // namespace tg::desktop
