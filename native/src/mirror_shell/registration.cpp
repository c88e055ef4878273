#include "mirror_shell/registration.h"

#include "base/home.h"

namespace tg::mirror_shell {

Result<std::filesystem::path> mirror_root() {
  // The home folder stands in for the user's profile folder.
  auto home = home_folder();
  if (!home) return home;
  return *home / "TesselGrove";
}

int unregister_mirror(MirrorProvider& provider, const std::filesystem::path& root) {
  (void)provider.detach_dead_mount(root);
  if (provider.unregister_sync_root(root)) return 0;
  return provider.is_registered_as_ours(root) ? 1 : 0;
}

}  // namespace tg::mirror_shell
