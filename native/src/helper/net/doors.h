#pragma once

// The pieces of the helper's sign-in doors that touch no network: the proof-key verifier and
// its S256 challenge (base64url without padding), the doors' JSON bodies, the person an id
// names and the flows' time limit.
//
// Pure except `new_verifier`, which reads the system's random source; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tg::net {

inline constexpr std::string_view kLoginDoor = "/api/login";
inline constexpr std::string_view kSecondFactorDoor = "/api/login/two-factor";
inline constexpr std::string_view kRedeemDoor = "/api/oauth/redeem";
inline constexpr std::string_view kAppleNonceDoor = "/api/oauth/apple/nonce";
inline constexpr std::string_view kAppleTokenDoor = "/api/oauth/apple/token";
inline constexpr std::string_view kLogoutDoor = "/api/logout";

// RFC 4648's URL-safe alphabet, without "=" padding.
[[nodiscard]] std::string base64url(std::span<const std::uint8_t> bytes);

// A new verifier: 32 bytes of the system's random source, base64url (43 characters).
[[nodiscard]] Result<std::string> new_verifier();

// The S256 challenge of a verifier: base64url of the SHA-256 of its ASCII text (43 characters).
[[nodiscard]] std::string challenge_of(std::string_view verifier);

// A door's JSON body: the members in the order given, those without a value left out.
using DoorMembers = std::vector<std::pair<std::string_view, std::optional<std::string>>>;
[[nodiscard]] std::string door_body(const DoorMembers& members);

// The person a session id names: its text before the first ".", when that is not empty.
[[nodiscard]] std::optional<std::string> person_of(std::string_view session_id);

// Whether a flow that began at `began` may still be finished at `now` (the limit itself passes).
[[nodiscard]] bool flow_is_fresh(std::chrono::steady_clock::time_point began,
                                 std::chrono::steady_clock::time_point now,
                                 std::chrono::milliseconds limit);

}  // namespace tg::net
