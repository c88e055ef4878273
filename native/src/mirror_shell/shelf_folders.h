#pragma once

// Making, renaming and opening shelf folders under the mirror root: the commands' disk work,
// apart from the framework.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "mirror_shell/mirror_state.h"

namespace tg::mirror_shell {

// The mirror root joined with `name`, when `name` may be a shelf's folder (the shelf-folder
// name rule, no leading "."); else "not a shelf's folder".
[[nodiscard]] Result<std::filesystem::path> check_shelf_folder(const std::filesystem::path& root,
                                                               std::string_view name);

// The mirror root may only be made where ids are kept: the nearest folder that exists must be on
// a file system that keeps inode generations. Answers the refusal text otherwise.
[[nodiscard]] Result<void> check_mirror_folder(const std::filesystem::path& root);

// The commands' bodies, apart from the framework, on a given root and stored-bytes folder.
[[nodiscard]] Result<bool> make_shelf_folder(const std::filesystem::path& root,
                                             std::string_view shelf);
[[nodiscard]] Result<bool> rename_open_aware(const MirrorState& state,
                                             const std::filesystem::path& root,
                                             std::string_view from, std::string_view to);
[[nodiscard]] Result<void> open_shelf_folder(MirrorState& state, const std::filesystem::path& root,
                                             const std::filesystem::path& store,
                                             std::string_view shelf, std::string_view shelf_id,
                                             std::optional<std::uint64_t> max_file_bytes);

}  // namespace tg::mirror_shell
