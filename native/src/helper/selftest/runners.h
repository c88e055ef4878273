#pragma once

// The helper host's two self-test runners, as process main calls them. Both run on the
// calling thread (each builds its single-threaded runtime there), return when the script
// ends and never end the process themselves.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "helper/net/net.h"
#include "base/result.h"

namespace tg::helper {

// An account of the service self-test's sign-in checks.
struct SelftestAccount {
  std::string email;
  std::optional<std::string> recovery_code;  // left out of the script's record when absent
};

// Sign-in accounts handed to the service self-test; process main always passes none, so
// the script skips its sign-in checks.
struct SignInAccounts {
  std::string password;   // shared by both accounts
  SelftestAccount plain;  // without a second factor
  SelftestAccount owner;  // with a second factor
};

// Runs the offline self-test in a work folder made under `folder` (taken exactly as given).
// Answers the pass sentence, or an error text beginning "helper selftest: ".
[[nodiscard]] Result<std::string> run_selftest(const std::filesystem::path& folder);

// Runs the self-test against the service. Answers the pass sentence, or an error text
// beginning "helper selftest-sync: ".
[[nodiscard]] Result<std::string> run_selftest_sync(const std::filesystem::path& folder,
                                                    net::Net net, std::string_view shelf,
                                                    const SignInAccounts* sign_in);

// The variable's value when it is set, valid UTF-8 and not empty. In every case the
// variable is then removed from the process environment, so no child inherits it.
// Thread rule: main thread only, before any other thread exists (the environment is shared).
[[nodiscard]] std::optional<std::string> take_env_var(const char* name);

}  // namespace tg::helper
