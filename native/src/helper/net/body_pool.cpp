/*
 * Best-fit reuse of large vectors under one mutex. The list and its byte count change together, so
 * kept_bytes_ equals the summed capacities and stays within the bound.
 */
#include "helper/net/body_pool.h"

#include <utility>

namespace tg::net {

std::vector<std::uint8_t> BodyPool::take(std::size_t size) {
  std::lock_guard lock(mutex_);
  auto best = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    // The smallest that fits, so a short answer does not use up a large buffer when a smaller one
    // would do.
    if (it->capacity() >= size && (best == kept_.end() || it->capacity() < best->capacity())) {
      best = it;
    }
  }
  if (best == kept_.end()) return {};
  std::vector<std::uint8_t> out = std::move(*best);
  kept_.erase(best);
  kept_bytes_ -= out.capacity();
  ++reused_;
  return out;
}

void BodyPool::give_back(std::vector<std::uint8_t> bytes) noexcept {
  // Capacity, not size, is what a later take can use.
  const std::size_t room = bytes.capacity();
  if (room < kSmallest) return;
  std::lock_guard lock(mutex_);
  // Let go here, outside the pool: the list's room was reserved, so keeping never allocates.
  if (room > bound_ - kept_bytes_ || kept_.size() == kMostKept) return;
  bytes.clear();
  kept_bytes_ += room;
  kept_.push_back(std::move(bytes));
}

std::size_t BodyPool::reused() const {
  std::lock_guard lock(mutex_);
  return reused_;
}

std::shared_ptr<BodyPool> process_body_pool() {
  static const auto pool = std::make_shared<BodyPool>(std::size_t{128} << 20);
  return pool;
}

}  // namespace tg::net
