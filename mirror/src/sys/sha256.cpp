#include "sys/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace tg::mirror::sys {
namespace {

const EVP_MD* algorithm() {
  // Fetched once: looking the algorithm up for every file costs more than hashing a small note.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

EVP_MD_CTX* ctx(void* context) {
  return static_cast<EVP_MD_CTX*>(context);
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // Without a context or the algorithm no digest can be right; that is a broken install.
  if (context_ == nullptr || EVP_DigestInit_ex(ctx(context_), algorithm(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx(context_));
}

void Sha256::update(const void* bytes, std::size_t count) noexcept {
  if (count > 0) EVP_DigestUpdate(ctx(context_), bytes, count);
}

Digest Sha256::finish() noexcept {
  Digest digest{};
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx(context_), digest.data(), &length);
  return digest;
}

Digest sha256(std::string_view bytes) noexcept {
  Sha256 state;
  state.update(bytes);
  return state.finish();
}

void hex_lower(const std::uint8_t* bytes, std::size_t count, std::string& text) {
  static constexpr char digits[] = "0123456789abcdef";
  text.reserve(text.size() + 2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
}

std::string hex_lower(const Digest& digest) {
  std::string text;
  hex_lower(digest.data(), digest.size(), text);
  return text;
}

std::string short_digest(std::string_view bytes) {
  const Digest digest = sha256(bytes);
  std::string text;
  hex_lower(digest.data(), 16, text);
  return text;
}

}  // namespace tg::mirror::sys
