#pragma once

// A seam for crash tests: every step that changes a file on disk (one attribute name added or
// removed, a mode or size changed, a hole punched, a name linked) first calls the installed
// hook, so a test child can be killed at each step in turn. No hook is installed outside tests.

#include <string_view>

namespace tg::cloudfiles {

using StepHook = void (*)(std::string_view step);

// Installs `hook` for the process (nullptr removes it). Thread-safe.
void install_step_hook(StepHook hook) noexcept;

// Calls the hook, if any, with the step's name.
void step(std::string_view name) noexcept;

}  // namespace tg::cloudfiles
