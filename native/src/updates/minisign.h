#pragma once

// Signatures in minisign's layout, checked with libsodium's Ed25519. A public key file is an
// untrusted comment line and one base64 line: "Ed", an 8-byte key id and the 32-byte key. A
// signature file is an untrusted comment line, one base64 line ("Ed" over the message itself or
// "ED" over its BLAKE2b-512 hash, the key id and the 64-byte signature), a trusted comment line
// and the base64 signature over the first signature followed by the trusted comment's text.
// Both signatures must verify before a message counts as signed.
//
// Thread rule: any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tg::updates {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the message's BLAKE2b-512 hash was signed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " label
  std::array<std::uint8_t, 64> global_signature{};
};

// The key file's text, or its base64 line alone.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);
// The key as the application context holds it: the key file's text in base64.
[[nodiscard]] Result<PublicKey> public_key_from_base64(std::string_view encoded);

// The signature file's text.
[[nodiscard]] Result<Signature> parse_signature(std::string_view text);
// The signature file's text in base64, as a release record carries it.
[[nodiscard]] Result<Signature> signature_from_base64(std::string_view encoded);

// Checks both signatures; answers the trusted comment when they verify.
[[nodiscard]] Result<std::string> verify(const PublicKey& key, const Signature& signature,
                                         std::span<const std::uint8_t> message);

// The key id as minisign prints it: 16 upper-case hexadecimal digits, last byte first.
[[nodiscard]] std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace tg::updates
