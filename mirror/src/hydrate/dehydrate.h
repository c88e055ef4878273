#pragma once

// Whether the system may drop a file's bytes: only when the file is unchanged, in sync, and the
// stored files hold exactly its bytes under its identity, so that it can always be served again
// without the network.

#include <cstdint>
#include <functional>
#include <string_view>

#include "sys/cloud_files.h"

namespace tg::mirror::hydrate {

using StoreProbeFn = std::function<sys::StoreProbe(std::string_view identity)>;

// False at the first failing step: the identity is a content identity; the path opens (below
// a connected root, through the held root, never the mount) and still names the inode
// `file_id`; every byte is on disk, and its size and digest agree with the stored entry, a
// plain file (`store_agrees`); the placeholder is in sync with exactly that identity.
// Thread rule: any thread; reads the whole file.
[[nodiscard]] bool may_dehydrate(std::string_view path, std::uint64_t file_id,
                                 std::string_view identity, const StoreProbeFn& probe);

}  // namespace tg::mirror::hydrate
