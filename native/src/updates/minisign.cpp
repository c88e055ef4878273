/*
 * Turns the text of a key or signature file into fixed-size binary fields and checks a message
 * against them. The two base64 entry points remove an outer base64 layer and pass the text to the
 * matching parser, which splits it into lines and decodes each base64 line to an exact length.
 * Parsing checks layout only, so a parsed signature proves nothing until verify has accepted it.
 * Verification needs libsodium started, which happens on first use and is remembered for the
 * process.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace tg::updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// The texts are small; anything larger is not a key or a signature file.
constexpr std::size_t kTextBound = 8192;
constexpr std::size_t kCommentBound = 1024;

constexpr std::string_view kNotAKey = "the update key is not a minisign public key";
constexpr std::string_view kNotASignature = "the update's signature is not a minisign signature";

// sodium_init answers 0 on the first start and 1 when already started, so only a negative result
// is a failure. The static makes one thread run it while others wait, and a failure is kept, not
// retried.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Exactly `size` bytes from standard base64 with padding, or none.
std::optional<std::vector<std::uint8_t>> base64_bytes(std::string_view text, std::size_t size) {
  // The spare bytes let slightly overlong input decode and then fail the length test below; longer
  // input makes the decoder itself fail.
  std::vector<std::uint8_t> out(size + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at a foreign character without reporting an error, so
  // the comparison with the text's end is what rejects trailing characters.
  if (text.empty() ||
      sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// Lines split at "\n", each without a final "\r"; trailing empty lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n\n" gives "a" and "b"; an empty
  // line between others is kept and so counts towards the parsers' line totals.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::optional<std::string> decode_text(std::string_view encoded) {
  // Base64 shrinks by a quarter when decoded, so this admits up to 12288 bytes of text; the
  // parsers still apply the tighter kTextBound. It also means a buffer of the encoded size is
  // always large enough.
  if (encoded.empty() || encoded.size() > kTextBound * 2) return std::nullopt;
  std::string out(encoded.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), encoded.data(),
                        encoded.size(), "\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != encoded.data() + encoded.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // The test comes before the decrement, so the unsigned index visits 7 down to 0 without
  // wrapping. An id of bytes 1A, 00, ..., F0 is printed as "F0...1A".
  for (std::size_t i = key_id.size(); i-- > 0;) {
    text.push_back(kDigits[key_id[i] >> 4]);
    text.push_back(kDigits[key_id[i] & 0xf]);
  }
  return text;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  if (text.size() > kTextBound) return Error{std::string(kNotAKey)};
  auto lines = lines_of(text);
  std::string_view encoded;
  if (lines.size() == 1) {
    encoded = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    encoded = lines[1];
  } else {
    return Error{std::string(kNotAKey)};
  }
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which fixes the offsets 0, 2 and 10
  // used below. Only "Ed" is accepted here; "ED" occurs in signatures alone.
  auto bytes = base64_bytes(encoded, 42);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return Error{std::string(kNotAKey)};
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<PublicKey> public_key_from_base64(std::string_view encoded) {
  auto text = decode_text(encoded);
  if (!text) return Error{std::string(kNotAKey)};
  return parse_public_key(*text);
}

Result<Signature> parse_signature(std::string_view text) {
  if (text.size() > kTextBound) return Error{std::string(kNotASignature)};
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return Error{std::string(kNotASignature)};
  }
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. The exact lengths are what make
  // the fixed-size copies below stay within their buffers.
  auto first = base64_bytes(lines[1], 74);
  auto global = base64_bytes(lines[3], 64);
  if (!first || !global) return Error{std::string(kNotASignature)};
  Signature signature;
  const std::string_view algorithm(reinterpret_cast<const char*>(first->data()), 2);
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return Error{"the update's signature uses an algorithm other than Ed25519"};
  }
  std::memcpy(signature.key_id.data(), first->data() + 2, 8);
  std::memcpy(signature.signature.data(), first->data() + 10, 64);
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  const std::string_view comment = lines[2].substr(kTrusted.size());
  if (comment.size() > kCommentBound) return Error{std::string(kNotASignature)};
  // The comment is copied because the line is a view into the caller's text, which
  // signature_from_base64 drops on return.
  signature.trusted_comment = std::string(comment);
  return signature;
}

Result<Signature> signature_from_base64(std::string_view encoded) {
  auto text = decode_text(encoded);
  if (!text) return Error{std::string(kNotASignature)};
  return parse_signature(*text);
}

Result<std::string> verify(const PublicKey& key, const Signature& signature,
                           std::span<const std::uint8_t> message) {
  if (!sodium_ready()) return Error{"the signature checker could not start"};
  // Matching ids prove nothing by themselves; the check gives a clearer error than a failed
  // signature would when the key is simply a different one.
  if (signature.key_id != key.key_id) {
    return Error{"the update was signed with another key (" + key_id_text(signature.key_id) +
                 ", not " + key_id_text(key.key_id) + ")"};
  }
  // The hash lives outside the branch because `signed_bytes` may point into it until the check
  // below has run.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  const std::uint8_t* signed_bytes = message.data();
  std::size_t signed_size = message.size();
  if (signature.prehashed) {
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    signed_bytes = hash.data();
    signed_size = hash.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes, signed_size,
                                  key.key.data()) != 0) {
    return Error{"the update's signature does not verify"};
  }
  // The second signature covers the 64 signature bytes followed by the comment, binding the
  // comment to this one signature. Without it a comment could be exchanged freely, and callers
  // rely on the returned text.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return Error{"the update's trusted comment does not verify"};
  }
  return signature.trusted_comment;
}

}  // namespace tg::updates
