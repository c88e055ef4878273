#include "mirror_shell/registration.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tg::mirror_shell {
namespace {

std::filesystem::path home_folder() {
  // HOME stands in for the user's profile folder; it must be absolute to be trusted.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

class NoRegistration final : public SyncRootRegistration {
 public:
  Result<void> unregister_sync_root(const std::filesystem::path&) override { return {}; }
  bool is_registered_as_ours(const std::filesystem::path&) override { return false; }
};

}  // namespace

std::filesystem::path mirror_root() {
  return home_folder() / "TesselGrove";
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
