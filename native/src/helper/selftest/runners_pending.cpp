// Stand-in runners for builds without the helper host runtime. The runtime replaces
// this file; until then both modes fail honestly instead of pretending to pass.
#include "helper/selftest/runners.h"

namespace tg::helper {

Result<std::string> run_selftest(const std::filesystem::path& folder) {
  return Error{"helper selftest: the helper host is not part of this build, so " +
               folder.string() + " was not tested"};
}

Result<std::string> run_selftest_sync(const std::filesystem::path& folder, net::Net net,
                                      std::string_view shelf, const SignInAccounts*) {
  return Error{"helper selftest-sync: the helper host is not part of this build, so shelf " +
               std::string(shelf) + " was not tested in " + folder.string() + " against " +
               net::origin_text(net.api)};
}

}  // namespace tg::helper
