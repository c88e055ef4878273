#include "mirror_shell/registration.h"

#include "base/home.h"

namespace tg::mirror_shell {
namespace {

class NoRegistration final : public SyncRootRegistration {
 public:
  Result<void> unregister_sync_root(const std::filesystem::path&) override { return {}; }
  bool is_registered_as_ours(const std::filesystem::path&) override { return false; }
};

}  // namespace

Result<std::filesystem::path> mirror_root() {
  // The home folder stands in for the user's profile folder.
  auto home = home_folder();
  if (!home) return home;
  return *home / "TesselGrove";
}

SyncRootRegistration& system_sync_root_registration() {
  static NoRegistration registration;
  return registration;
}

int unregister_mirror(SyncRootRegistration& registration, const std::filesystem::path& root) {
  if (registration.unregister_sync_root(root)) return 0;
  return registration.is_registered_as_ours(root) ? 1 : 0;
}

}  // namespace tg::mirror_shell
