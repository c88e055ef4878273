#pragma once

// The mounted connection (fuse_filter.cpp): a FUSE file system over the root itself.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "cloudfiles/filter.h"
#include "cloudfiles/sync_roots.h"

namespace tg::cloudfiles::detail {

// A connection of `root`, whose backing folder is open as `root_fd` (inode `root_ino`); it owns
// the lock and the descriptor. It mounts unless told not to; without a mount it still serves the
// provider and says why it is not mounted.
[[nodiscard]] std::shared_ptr<FilterConnection> make_filter(std::string root, int root_fd,
                                                            ino_t root_ino,
                                                            SyncRoots::Connection lock,
                                                            FilterCallbacks callbacks,
                                                            const FilterOptions& options);

}  // namespace tg::cloudfiles::detail
