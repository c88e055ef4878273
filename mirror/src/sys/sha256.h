#pragma once

// SHA-256 (FIPS 180-4) over OpenSSL, which uses the processor's SHA instructions where present.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tg::mirror::sys {

using Digest = std::array<std::uint8_t, 32>;

// One digest being fed. Not shared between threads.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* bytes, std::size_t count) noexcept;
  void update(std::string_view bytes) noexcept { update(bytes.data(), bytes.size()); }
  // The digest of everything fed since construction; the state is spent afterwards.
  [[nodiscard]] Digest finish() noexcept;

 private:
  void* context_;
};

[[nodiscard]] Digest sha256(std::string_view bytes) noexcept;

// Appends every byte as two lower-case hexadecimal digits.
void hex_lower(const std::uint8_t* bytes, std::size_t count, std::string& text);
[[nodiscard]] std::string hex_lower(const Digest& digest);

// The first 16 bytes of the SHA-256 of `bytes`, as 32 lower-case hexadecimal digits.
[[nodiscard]] std::string short_digest(std::string_view bytes);

}  // namespace tg::mirror::sys
