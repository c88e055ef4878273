#pragma once

// The mirror root and its removal as process main's --unregister-mirror mode sees it. The
// registration itself is the provider's (provider.h).

#include <filesystem>

#include "base/result.h"
#include "mirror_shell/provider.h"

namespace tg::mirror_shell {

// The mirror root folder: `TesselGrove` in the user's home folder, or the error text when the
// home folder is unknown. Nothing checks here that it exists.
[[nodiscard]] Result<std::filesystem::path> mirror_root();

// The exit code of --unregister-mirror: 0 when the registration is gone (or was never
// ours), 1 when it failed and is still ours. A mount of ours that a dead process left over the
// root is detached first. The failure's text is dropped: this mode prints nothing.
[[nodiscard]] int unregister_mirror(MirrorProvider& provider, const std::filesystem::path& root);

}  // namespace tg::mirror_shell
