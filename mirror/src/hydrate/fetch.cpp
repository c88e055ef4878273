/*
 * Draws ids from an atomic counter starting at 1, distinct from `FetchRequest`'s default 0.
 */
#include "hydrate/fetch.h"

#include <atomic>

namespace tg::mirror::hydrate {

std::uint64_t next_fetch_id() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace tg::mirror::hydrate
