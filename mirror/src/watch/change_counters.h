#pragma once

#include <atomic>
#include <cstdint>

namespace tg::mirror::watch {

// Counts shared by the provider's callbacks, the folder watcher and the page's hint command.
// Thread rule: any thread; only ever added to.
struct ChangeCounters {
  std::atomic<std::uint64_t> changes{0};
  std::atomic<std::uint64_t> refused{0};
};

}  // namespace tg::mirror::watch
