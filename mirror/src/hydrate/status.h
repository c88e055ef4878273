#pragma once

// The statuses the provider answers the filter with, and the one place that says which case
// answers which.

#include <cstdint>
#include <string_view>

namespace tg::mirror::hydrate {

namespace status {
inline constexpr std::uint32_t success = 0;
inline constexpr std::uint32_t access_denied = 0xC0000022;
inline constexpr std::uint32_t cloud_file_network_unavailable = 0xC000CF11;
inline constexpr std::uint32_t cloud_file_unsuccessful = 0xC000CF12;
inline constexpr std::uint32_t cloud_file_access_denied = 0xC000CF18;
}  // namespace status

// Why a fetch or a dehydration request was answered as it was.
enum class Verdict : std::uint8_t {
  session_zero,      // the request came from session 0 (kernel work)
  no_identity,       // the identity is missing or not a content identity
  nobody_told,       // no shelf folder, or the asker did not hand the request on
  refused_offline,   // the page refused: offline
  refused,           // the page refused, not offline
  expired,           // unanswered for 1800 seconds
  serving_failed,    // the stored bytes could not be served
  dehydrate_denied,  // dropping the bytes was not allowed
  dehydrate_allowed,
  guard_refused,  // a delete or a rename of the mirror's own places
  guard_allowed,
};

[[nodiscard]] constexpr std::uint32_t status_of(Verdict verdict) noexcept {
  switch (verdict) {
    case Verdict::session_zero:
    case Verdict::dehydrate_denied:
      return status::cloud_file_access_denied;
    case Verdict::refused_offline:
      return status::cloud_file_network_unavailable;
    case Verdict::no_identity:
    case Verdict::nobody_told:
    case Verdict::refused:
    case Verdict::expired:
    case Verdict::serving_failed:
      return status::cloud_file_unsuccessful;
    case Verdict::guard_refused:
      return status::access_denied;
    case Verdict::dehydrate_allowed:
    case Verdict::guard_allowed:
      return status::success;
  }
  return status::cloud_file_unsuccessful;
}

// True when `text` is 64 bytes, each a digit or a letter a to f (the form of a content
// identity; upper-case letters are not).
[[nodiscard]] constexpr bool is_identity(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tg::mirror::hydrate
