#pragma once

// Where a method puts its answer. The dispatcher owns no answer buffer: each road supplies
// a writer, so that a file's bytes can go from the disk straight to where the road hands
// them over.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "transport/mod/reader.h"
#include "base/result.h"

namespace tg::transport {

// A growable byte buffer that never zero-fills: an 8 MiB read is filled by the disk, not
// twice. Memory comes from malloc so that a road can hand it over whole (`release`).
// Allocation failure throws std::bad_alloc, which the roads turn into an error answer.
// Thread rule: one owner at a time.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] Bytes view() const noexcept { return {data_, size_}; }

  void reserve(std::size_t capacity);
  void append(Bytes bytes);
  // n more bytes at the end, not yet written; the answer is where they start.
  [[nodiscard]] std::uint8_t* extend(std::size_t n);
  void truncate(std::size_t size) noexcept;
  // Gives the memory away, to be freed with std::free; the buffer is left empty.
  [[nodiscard]] std::uint8_t* release() noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using Fill = std::function<Result<void>(std::span<std::uint8_t>)>;

class AnswerWriter {
 public:
  virtual ~AnswerWriter() = default;
  virtual void write(Bytes bytes) = 0;
  // Appends n bytes that `fill` writes in place. When `fill` fails the answer is cut back
  // to what it was before the call and the error passed on.
  [[nodiscard]] virtual Result<void> write_with(std::size_t n, const Fill& fill) = 0;
};

// A plain growable answer: the invoke road, and the fast road for all but page and filesRead.
class GrowableAnswer final : public AnswerWriter {
 public:
  void write(Bytes bytes) override { buffer_.append(bytes); }
  [[nodiscard]] Result<void> write_with(std::size_t n, const Fill& fill) override;

  [[nodiscard]] ByteBuffer& buffer() noexcept { return buffer_; }

 private:
  ByteBuffer buffer_;
};

// Writes straight into one slot of the fast road until something does not fit; from then on
// it holds the whole answer in a spill buffer of its own, as the growable answer does.
class SlotWriter final : public AnswerWriter {
 public:
  SlotWriter(std::uint8_t* memory, std::size_t capacity) noexcept
      : memory_(memory), capacity_(capacity) {}

  void write(Bytes bytes) override;
  [[nodiscard]] Result<void> write_with(std::size_t n, const Fill& fill) override;

  // Bytes written into the slot; meaningful only while nothing spilled.
  [[nodiscard]] std::size_t written() const noexcept { return written_; }
  [[nodiscard]] bool spilled() const noexcept { return spill_.has_value(); }
  // The whole answer, once spilled.
  [[nodiscard]] ByteBuffer& spill() noexcept { return *spill_; }

 private:
  [[nodiscard]] bool fits(std::size_t n) const noexcept {
    return !spill_ && n <= capacity_ - written_;
  }
  void start_spill(std::size_t extra);

  std::uint8_t* memory_;
  std::size_t capacity_;
  std::size_t written_ = 0;
  std::optional<ByteBuffer> spill_;
};

}  // namespace tg::transport
