#pragma once

// Showing a mirror folder in the file manager: over D-Bus when a file manager offers
// `org.freedesktop.FileManager1`, else through the desktop's default handler for folders.
// No shell is involved.
//
// Thread rule: any thread; the session bus connection is the process's shared one.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace tg::mirror_shell {

// Shows the folder `folder` (an absolute path).
[[nodiscard]] Result<void> show_in_file_manager(const std::filesystem::path& folder);

// Shows the mirror root, or the shelf folder `name` inside it. A name that is not one plain
// component ("/" and "\" both count as separators) is refused before anything is shown:
// "not a shelf folder: {}".
[[nodiscard]] Result<void> reveal(const std::filesystem::path& root,
                                  const std::optional<std::string>& name);

}  // namespace tg::mirror_shell
