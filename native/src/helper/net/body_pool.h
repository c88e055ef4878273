#pragma once

// Buffers of long answer bodies, given back once a script let go of them and taken again by the
// next long answer. The first write to a fresh buffer costs a page fault per 4 KiB page, and on
// this kind of machine those faults cost more than reading the body from the network: a 10 MiB
// answer took twice as long as curl, whose read buffer is small and always warm. Scripts let
// their buffers go only when V8 collects them, some 64 MiB of answers apart, so the pool holds
// twice the largest answer and lives as long as the process, like an allocator's free list.
//
// Thread rule: any thread (V8 lets buffers go from its own background threads).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tg::net {

class BodyPool {
 public:
  // Only buffers at least this large are kept: smaller ones are cheap to make.
  static constexpr std::size_t kSmallest = 64 * 1024;
  static constexpr std::size_t kMostKept = 32;

  // `bound`: the most bytes of capacity kept at once.
  explicit BodyPool(std::size_t bound) : bound_(bound) { kept_.reserve(kMostKept); }

  // An empty vector with room for `size` bytes when one is kept (the smallest such), else an
  // empty vector without room.
  [[nodiscard]] std::vector<std::uint8_t> take(std::size_t size);

  // Keeps `bytes`' memory for a later take when it is large enough and there is room.
  void give_back(std::vector<std::uint8_t> bytes) noexcept;

  // How many takes found a buffer (for tests and benchmarks).
  [[nodiscard]] std::size_t reused() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> kept_;
  std::size_t kept_bytes_ = 0;
  std::size_t reused_ = 0;
  const std::size_t bound_;
};

// The process's pool, bounded at 128 MiB; made on first use.
[[nodiscard]] std::shared_ptr<BodyPool> process_body_pool();

}  // namespace tg::net
