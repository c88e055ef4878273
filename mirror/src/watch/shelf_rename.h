#pragma once

#include <string_view>

#include "base/result.h"

namespace tg::mirror::watch {

// Gives the shelf folder `from` in the mirror root the name `to`. True when the folder now has
// the new name; false when `from` is not a folder there (or is a link), or when anything already
// has the name `to`: an existing folder is never replaced. A change of letter case only goes
// through on file systems that fold case too. Errors: "not a shelf's folder" for a name the
// shelf-folder rule refuses, "renaming the shelf's folder: {error}" for a failed rename.
[[nodiscard]] Result<bool> rename_shelf_folder(std::string_view root, std::string_view from,
                                               std::string_view to);

}  // namespace tg::mirror::watch
