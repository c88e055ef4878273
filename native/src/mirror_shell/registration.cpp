#include "mirror_shell/registration.h"

#include "base/home.h"
#include "cloudfiles/sync_roots.h"
#include "sync_root/sync_root.h"

namespace tg::mirror_shell {
namespace {

// The user's sync-root records, where the placeholder layer keeps them.
class UserRegistration final : public SyncRootRegistration {
 public:
  Result<void> unregister_sync_root(const std::filesystem::path& root) override {
    Result<cloudfiles::Places> places = cloudfiles::default_places();
    if (!places) return Error{places.error()};
    cloudfiles::SyncRoots roots(*places);
    return mirror::sync_root::unregister_sync_root(roots, root.string());
  }
  bool is_registered_as_ours(const std::filesystem::path& root) override {
    Result<cloudfiles::Places> places = cloudfiles::default_places();
    if (!places) return false;
    const cloudfiles::SyncRoots roots(*places);
    return mirror::sync_root::is_registered_as_ours(roots, root.string());
  }
};

}  // namespace

Result<std::filesystem::path> mirror_root() {
  // The home folder stands in for the user's profile folder.
  auto home = home_folder();
  if (!home) return home;
  return *home / "TesselGrove";
}

SyncRootRegistration& system_sync_root_registration() {
  static UserRegistration registration;
  return registration;
}

int unregister_mirror(SyncRootRegistration& registration, const std::filesystem::path& root) {
  if (registration.unregister_sync_root(root)) return 0;
  return registration.is_registered_as_ours(root) ? 1 : 0;
}

}  // namespace tg::mirror_shell
