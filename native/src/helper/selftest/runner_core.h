#pragma once

// The runners with their bundle given, for the runners' own tests; the program always runs
// the embedded bundles through run_selftest and run_selftest_sync.

#include <filesystem>
#include <string_view>

#include "helper/net/net.h"
#include "helper/selftest/runners.h"
#include "base/result.h"

namespace tg::helper {

[[nodiscard]] Result<std::string> run_selftest_bundle(const std::filesystem::path& folder,
                                                      std::string_view bundle);

[[nodiscard]] Result<std::string> run_selftest_sync_bundle(const std::filesystem::path& folder,
                                                           net::Net net, std::string_view shelf,
                                                           const SignInAccounts* sign_in,
                                                           std::string_view bundle);

}  // namespace tg::helper
