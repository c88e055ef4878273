/*
 * Builds and takes apart the text that stands for a file's contents. The readers check just the
 * prefix before they cut out a part, so a caller that needs a valid identity must also test it
 * with is_content_identity.
 */
#include "files/content.h"

namespace tg::mirror::files {

bool is_content_identity(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string content_reference(std::string_view identity, std::uint64_t size) {
  std::string text(content_prefix);
  text += identity;
  text += ':';
  text += std::to_string(size);
  return text;
}

bool is_content_reference(std::string_view text) noexcept {
  return text.size() >= content_prefix.size() &&
         text.substr(0, content_prefix.size()) == content_prefix;
}

std::optional<std::string_view> content_identity_of(std::string_view text) noexcept {
  if (!is_content_reference(text)) return std::nullopt;
  const std::string_view rest = text.substr(content_prefix.size());
  // With no colon, find gives npos and substr keeps the whole rest.
  return rest.substr(0, rest.find(':'));
}

std::optional<std::uint64_t> content_size_of(std::string_view text) noexcept {
  if (!is_content_reference(text)) return std::nullopt;
  const std::string_view rest = text.substr(content_prefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t size = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap. After 1844674407370955161, a digit 5 gives
    // exactly UINT64_MAX and passes, while a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (size > (UINT64_MAX - digit) / 10) return std::nullopt;
    size = size * 10 + digit;
  }
  return size;
}

}  // namespace tg::mirror::files
