#pragma once

// The self-test bundles compiled into the executable. The definitions come from whichever
// bundle library the executable links: the real one (made by esbuild from src/helper) in
// the program, small test bundles in the runners' own test executables.

#include <string_view>

namespace tg::helper {

[[nodiscard]] std::string_view selftest_bundle() noexcept;
[[nodiscard]] std::string_view selftest_sync_bundle() noexcept;

}  // namespace tg::helper
