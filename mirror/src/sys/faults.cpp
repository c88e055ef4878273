/*
 * Keeps one atomic hook pointer that fault queries and retry waits consult, each call loading it
 * afresh.
 */
#include "sys/faults.h"

#include <atomic>
#include <thread>

namespace tg::mirror::sys::faults {
namespace {
std::atomic<Hook*> installed{nullptr};
}  // namespace

void install(Hook* hook) noexcept {
  // Pairs with the acquire loads, so a thread seeing the pointer sees the hook's construction too.
  installed.store(hook, std::memory_order_release);
}

int injected(Call call, std::string_view name) noexcept {
  Hook* hook = installed.load(std::memory_order_acquire);
  if (hook == nullptr) return 0;
  return hook->fail(Site{call, name});
}

void sleep_for(std::chrono::milliseconds wait) {
  Hook* hook = installed.load(std::memory_order_acquire);
  if (hook != nullptr && hook->sleep(wait)) return;
  std::this_thread::sleep_for(wait);
}

}  // namespace tg::mirror::sys::faults
