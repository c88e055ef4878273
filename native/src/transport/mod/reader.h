#pragma once

// A cursor over one request's payload. Fields are little-endian and follow each other with
// no padding; a text is a u32 byte count and that many bytes. The reader borrows the payload
// and answers slices of it: whatever is checked must be copied out first (see serve.cpp).

#include <cstdint>
#include <span>

#include "base/result.h"

namespace tg::transport {

using Bytes = std::span<const std::uint8_t>;

inline constexpr const char* kEndedEarly = "a request ended early";
inline constexpr const char* kBytesPastLastField = "a request had bytes past its last field";

// Thread rule: one request, one thread.
class RequestReader {
 public:
  explicit RequestReader(Bytes payload) noexcept : payload_(payload) {}

  [[nodiscard]] Result<std::uint32_t> u32();
  [[nodiscard]] Result<std::uint64_t> u64();
  [[nodiscard]] Result<Bytes> text();
  // Every byte left, possibly none.
  [[nodiscard]] Bytes rest() noexcept;
  [[nodiscard]] Result<void> finish() const;

 private:
  // The next n bytes, moving past them; none when fewer are left.
  [[nodiscard]] bool take(std::uint64_t n, Bytes* out) noexcept;

  Bytes payload_;
  std::uint64_t position_ = 0;
};

// Little-endian helpers shared by the roads.
[[nodiscard]] std::uint32_t load_u32(const std::uint8_t* p) noexcept;
[[nodiscard]] std::uint64_t load_u64(const std::uint8_t* p) noexcept;
void store_u64(std::uint8_t* p, std::uint64_t value) noexcept;

}  // namespace tg::transport
