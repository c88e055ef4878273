#pragma once

// The mounted connection (fuse_filter.cpp): a FUSE file system over the root itself.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloudfiles/filter.h"
#include "cloudfiles/sync_roots.h"

namespace tg::cloudfiles::detail {

// A mount point as /proc/self/mountinfo writes it (blanks, tabs, newlines and backslashes as a
// backslash and three octal digits), as the path it is.
[[nodiscard]] std::string unescaped_mount_point(std::string_view point);

// The connection number of our FUSE mount at `root` (the minor of its device), from this
// process's mount table, so nothing has to look through the mount; none when no mount of ours
// is there.
[[nodiscard]] std::optional<unsigned> fuse_connection_of(const std::string& root);

// Ends the FUSE connection `connection` through the control file system: every request waiting
// on it fails at once, and every later one fails as "not connected". Root mounts the control
// file system where it is missing; a desktop user may end only its own connections.
bool abort_fuse_connection(unsigned connection);

// A connection of `root`, whose backing folder is open as `root_fd` (inode `root_ino`); it owns
// the lock and the descriptor. It mounts unless told not to; without a mount it still serves the
// provider and says why it is not mounted.
[[nodiscard]] std::shared_ptr<FilterConnection> make_filter(std::string root, int root_fd,
                                                            ino_t root_ino,
                                                            SyncRoots::Connection lock,
                                                            FilterCallbacks callbacks,
                                                            const FilterOptions& options);

}  // namespace tg::cloudfiles::detail
