/*
 * Holds one process-wide hook in an atomic; a step loads it once, so test and call agree.
 */
#include "cloudfiles/steps.h"

#include <atomic>

namespace tg::cloudfiles {
namespace {
std::atomic<StepHook> g_hook{nullptr};
}

void install_step_hook(StepHook hook) noexcept {
  g_hook.store(hook);
}

void step(std::string_view name) noexcept {
  if (StepHook hook = g_hook.load(std::memory_order_relaxed)) hook(name);
}

}  // namespace tg::cloudfiles
