/*
 * Turns a release text into numbers and pre-release parts, and orders two such values.
 * parse_version works from the right: it cuts off the build part at the first '+', then the
 * pre-release at the first '-', and what is left must be exactly three numbers. compare_versions
 * relies on what parsing has refused, above all leading zeros, so it can order numeric pre-release
 * parts as text of any length without converting them.
 */
#include "updates/version.h"

#include <charconv>

namespace tg::updates {
namespace {

constexpr std::size_t kVersionBound = 256;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text is not a number, though the loop alone would let it through.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return !text.empty();
}

// A number without leading zeros that fits 64 bits.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return false;
  // Overflow is refused here: 18446744073709551616 is all digits but one more than 64 bits can
  // hold.
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), out);
  return failure == std::errc{} && end == text.data() + text.size();
}

// The pieces are views into `text`, and empty ones are kept: "1..2" gives "1", "" and "2", so that
// callers can refuse them.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(at, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  // The error quotes at most the bound, however long the input is.
  const std::string_view shown = text.substr(0, kVersionBound);
  const Error refused{std::string(shown) + " is not a release version"};
  if (text.size() > kVersionBound) return refused;
  std::string_view core = text;
  // The build part goes first because it may itself hold a '-': "1.0.0+a-b" has no pre-release.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    for (std::string_view part : split(core.substr(plus + 1), '.')) {
      if (part.empty()) return refused;
      for (char c : part) {
        if (!is_identifier_char(c)) return refused;
      }
    }
    core = core.substr(0, plus);
  }
  Version version;
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split(core.substr(dash + 1), '.')) {
      if (part.empty()) return refused;
      for (char c : part) {
        if (!is_identifier_char(c)) return refused;
      }
      // "rc.01" is refused, while "0" and "0a" pass.
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return refused;
      version.pre.emplace_back(part);
    }
    core = core.substr(0, dash);
  }
  const auto numbers = split(core, '.');
  if (numbers.size() != 3 || !parse_number(numbers[0], version.major) ||
      !parse_number(numbers[1], version.minor) || !parse_number(numbers[2], version.patch)) {
    return refused;
  }
  return version;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release is newer than any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) {
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  }
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool x_number = all_digits(x);
    const bool y_number = all_digits(y);
    if (x_number && y_number) {
      // No leading zeros: the longer number is the larger.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (x_number != y_number) {
      return x_number ? -1 : 1;  // numbers sort before words
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.pre.size() == b.pre.size()) return 0;
  // All shared parts are equal, so the longer list is newer: "alpha" comes before "alpha.1".
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace tg::updates
