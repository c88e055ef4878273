#pragma once

// The mirror root and its sync-root registration, as process main's --unregister-mirror
// mode sees them. The provider implements this seam; tests give it a stand-in.

#include <filesystem>

#include "base/result.h"

namespace tg::mirror_shell {

// The mirror root folder: `TesselGrove` in the user's home folder, or the error text when the
// home folder is unknown. Nothing checks here that it exists.
[[nodiscard]] Result<std::filesystem::path> mirror_root();

class SyncRootRegistration {
 public:
  virtual ~SyncRootRegistration() = default;
  [[nodiscard]] virtual Result<void> unregister_sync_root(const std::filesystem::path& root) = 0;
  [[nodiscard]] virtual bool is_registered_as_ours(const std::filesystem::path& root) = 0;
};

// The registration of this user: the sync-root records the placeholder layer keeps under
// $XDG_DATA_HOME and the file managers' bookmark line.
[[nodiscard]] SyncRootRegistration& system_sync_root_registration();

// The exit code of --unregister-mirror: 0 when the registration is gone (or was never
// ours), 1 when it failed and is still ours. The failure's text is dropped: this mode
// prints nothing.
[[nodiscard]] int unregister_mirror(SyncRootRegistration& registration,
                                    const std::filesystem::path& root);

}  // namespace tg::mirror_shell
