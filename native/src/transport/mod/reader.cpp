/*
 * Decodes a payload front to back through one cursor. The sized reads go through take(), which
 * checks the bounds and moves the cursor only on success, so the position never passes the
 * payload's end.
 */
#include "transport/mod/reader.h"

namespace tg::transport {

std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would run
  // into the sign bit. Bytes 0A 01 00 00 give 10 + 256 = 266.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  return std::uint64_t{load_u32(p)} | std::uint64_t{load_u32(p + 4)} << 32;
}

void store_u64(std::uint8_t* p, std::uint64_t value) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool RequestReader::take(std::uint64_t n, Bytes* out) noexcept {
  // An end past 2^64 counts as past the payload's end.
  const std::uint64_t end = position_ + n;
  if (end < position_ || end > payload_.size()) return false;
  *out = payload_.subspan(position_, n);
  position_ = end;
  return true;
}

Result<std::uint32_t> RequestReader::u32() {
  Bytes field;
  if (!take(4, &field)) return Error{kEndedEarly};
  return load_u32(field.data());
}

Result<std::uint64_t> RequestReader::u64() {
  Bytes field;
  if (!take(8, &field)) return Error{kEndedEarly};
  return load_u64(field.data());
}

Result<Bytes> RequestReader::text() {
  auto count = u32();
  if (!count) return Error{count.error()};
  Bytes field;
  // When the bytes fall short, the count is already consumed, so the reader cannot retry the
  // field.
  if (!take(*count, &field)) return Error{kEndedEarly};
  return field;
}

Bytes RequestReader::rest() noexcept {
  Bytes field = payload_.subspan(position_);
  position_ = payload_.size();
  return field;
}

Result<void> RequestReader::finish() const {
  if (position_ != payload_.size()) return Error{kBytesPastLastField};
  return {};
}

}  // namespace tg::transport
