#pragma once

// The fast road's shared buffers on Linux: one sealed memfd per slot, mapped here and handed
// to the page's web process, which maps the same pages. The seals keep the other process from
// shrinking a buffer under us (a read past a shrunk end would end this process).
//
// Thread rule: made and dropped on any thread; the memory is touched by the worker that owns
// a slot between a ring and its answer, and by the page otherwise.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "transport/host/ring.h"

namespace tg::transport::host {

class SharedSlots {
 public:
  // Six buffers of the slot capacities, or the system's error text.
  [[nodiscard]] static Result<std::unique_ptr<SharedSlots>> make();
  ~SharedSlots();
  SharedSlots(const SharedSlots&) = delete;
  SharedSlots& operator=(const SharedSlots&) = delete;

  [[nodiscard]] std::uint8_t* memory(std::size_t slot) const { return memory_[slot]; }
  [[nodiscard]] int fd(std::size_t slot) const { return fds_[slot]; }

 private:
  SharedSlots() = default;
  std::array<int, kSlotCaps.size()> fds_{-1, -1, -1, -1, -1, -1};
  std::array<std::uint8_t*, kSlotCaps.size()> memory_{};
};

}  // namespace tg::transport::host
