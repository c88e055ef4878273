#pragma once

// The two guards that keep other programs from deleting or moving the mirror's own places (the
// staging folder and each shelf folder's trash), and the shelf folder a path lies in. Every text
// here is in the normal form callbacks compare in (`sync_root::normalize_root_path`): bytes that
// are not UTF-8 are kept as they are and compared as bytes.
//
// Thread rule: pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tg::mirror::hydrate {

// The names of `path` below `root`, empty pieces left out; none when the path is the root
// itself or lies outside it (a path is strictly below the root when it starts with the root's
// bytes followed by "/").
[[nodiscard]] std::vector<std::string_view> components_below(std::string_view root,
                                                             std::string_view path) noexcept;

// The first name below the root: the shelf folder a fetch comes from; none outside the root.
[[nodiscard]] std::optional<std::string> shelf_folder_of(std::string_view root,
                                                         std::string_view path);

// False for the staging folder and what it holds, and for a shelf folder's ".trash" (any letter
// case) and what it holds.
[[nodiscard]] bool may_delete_under_root(std::string_view root, std::string_view path) noexcept;

// False for anything moved out of or into staging, for a trash folder itself, and for an entry
// leaving a trash for anywhere but its own shelf folder outside any trash.
[[nodiscard]] bool may_rename_under_root(std::string_view root, std::string_view source,
                                         std::string_view target) noexcept;

}  // namespace tg::mirror::hydrate
