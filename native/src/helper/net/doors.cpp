/*
 * Builds the small values a sign-in exchange needs. A verifier is random bytes as base64url text;
 * its challenge hashes that text, not the bytes beneath it, and encodes the digest the same way.
 * Bodies are serialised from an ordered object whose own string copies are wiped afterwards. The
 * functions share no state, and only new_verifier returns an Error.
 */
#include "helper/net/doors.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tg::net {

std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounded up: 32 bytes give 130 / 3 = 43 characters, so appending does not reallocate.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    // One or two bytes remain, filled up with zero bits: a lone 0xFF gives the indexes 63 and 48,
    // "_w".
    const std::uint32_t n = (bytes[i] << 16) | (left == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (left == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

Result<std::string> new_verifier() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // The call may fill only a part or be interrupted by a signal, so each turn asks for what is
    // still missing.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error{std::string("sign-in: the system's random source failed: ") +
                   std::strerror(errno)};
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string verifier = base64url(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return verifier;
}

std::string challenge_of(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

std::string door_body(const DoorMembers& members) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  for (const auto& [name, value] : members) {
    // A repeated name keeps its first position and takes the last value.
    if (value) body[std::string(name)] = *value;
  }
  // Texts come from the script as UTF-8 with lone surrogates already replaced; any stray
  // byte would be replaced rather than refused.
  std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Wipes the object's copies only; the returned text and the caller's members still hold the
  // values.
  for (auto& member : body.items()) {
    if (member.value().is_string()) {
      auto& held = member.value().get_ref<std::string&>();
      OPENSSL_cleanse(held.data(), held.size());
    }
  }
  return text;
}

std::optional<std::string> person_of(std::string_view session_id) {
  const auto dot = session_id.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(session_id.substr(0, dot));
}

bool flow_is_fresh(std::chrono::steady_clock::time_point began,
                   std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit) {
  // The first test refuses a `now` before `began`, whose negative difference would pass the
  // second.
  return now >= began && now - began <= limit;
}

}  // namespace tg::net
