/*
 * Gathers an answer's bytes in a malloc-backed buffer or directly in a slot's memory. Both writers
 * can copy bytes in or let a callback fill them in place, and a failed fill leaves the counted
 * size as it was. SlotWriter begins in the slot and moves to a ByteBuffer at the first write that
 * does not fit; from then on even small writes go to the spill, so the answer is never split
 * between the two.
 */
#include "transport/mod/answer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tg::transport {

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() {
  std::free(data_);
}

void ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // When realloc fails the old block stays valid and owned by data_, so the throw loses no bytes.
  void* grown = std::realloc(data_, capacity);
  if (!grown) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(grown);
  capacity_ = capacity;
}

std::uint8_t* ByteBuffer::extend(std::size_t n) {
  if (n > SIZE_MAX - size_) throw std::bad_alloc();
  const std::size_t needed = size_ + n;
  if (needed > capacity_) {
    // Doubling keeps a stream of small writes linear; one big write takes what it needs.
    const std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
    // With capacity 100 and size 90, 20 more bytes give a capacity of 200, while 500 more give
    // exactly 590.
    reserve(needed > doubled ? needed : doubled);
  }
  std::uint8_t* at = data_ + size_;
  size_ = needed;
  return at;
}

void ByteBuffer::append(Bytes bytes) {
  if (bytes.empty()) return;
  std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
}

void ByteBuffer::truncate(std::size_t size) noexcept {
  if (size < size_) size_ = size;
}

std::uint8_t* ByteBuffer::release() noexcept {
  size_ = capacity_ = 0;
  return std::exchange(data_, nullptr);
}

Result<void> GrowableAnswer::write_with(std::size_t n, const Fill& fill) {
  const std::size_t before = buffer_.size();
  std::uint8_t* at = buffer_.extend(n);
  // The span points into the buffer, so `fill` must not append to this same answer: growth could
  // move the memory.
  auto filled = fill({at, n});
  if (!filled) buffer_.truncate(before);
  return filled;
}

void SlotWriter::start_spill(std::size_t extra) {
  spill_.emplace();
  // Room for the pending write is reserved too, so it needs no second allocation: with 6 bytes
  // written and 7 to come, 13 are reserved.
  spill_->reserve(written_ + extra);
  spill_->append({memory_, written_});
}

void SlotWriter::write(Bytes bytes) {
  if (fits(bytes.size())) {
    if (!bytes.empty()) std::memcpy(memory_ + written_, bytes.data(), bytes.size());
    written_ += bytes.size();
    return;
  }
  if (!spill_) start_spill(bytes.size());
  spill_->append(bytes);
}

Result<void> SlotWriter::write_with(std::size_t n, const Fill& fill) {
  if (fits(n)) {
    auto filled = fill({memory_ + written_, n});
    // Bytes of a failed fill may remain in the slot, but they are not counted and the next write
    // overwrites them.
    if (filled) written_ += n;
    return filled;
  }
  if (!spill_) start_spill(n);
  const std::size_t before = spill_->size();
  std::uint8_t* at = spill_->extend(n);
  auto filled = fill({at, n});
  if (!filled) spill_->truncate(before);
  return filled;
}

}  // namespace tg::transport
