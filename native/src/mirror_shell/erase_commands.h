#pragma once

// The erase plan and erase commands' work, apart from the framework: reading `owned`, checking
// the shelf's name and whether it is open, and writing the answers.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "erase/erase.h"
#include "mirror_shell/mirror_state.h"

namespace tg::mirror_shell {

// `owned` as an object {files, dirs} (either may be left out; other keys are ignored) or an
// array [files, dirs] of at most two elements. The error is the reason, for the argument text.
[[nodiscard]] Result<mirror::erase::Owned> read_owned(const nlohmann::json& value);

// `forGood`: a list of texts, or null or absent for none.
[[nodiscard]] Result<std::vector<std::string>> read_for_good(const nlohmann::json* value);

[[nodiscard]] nlohmann::ordered_json plan_json(const mirror::erase::ErasePlan& plan);
[[nodiscard]] nlohmann::ordered_json outcome_json(const mirror::erase::EraseOutcome& outcome);

// The plan for the shelf's folder under `root`; the Trash's capacity is the root's volume's.
[[nodiscard]] Result<mirror::erase::ErasePlan> plan_shelf_erase(const std::filesystem::path& root,
                                                                std::string_view shelf,
                                                                const mirror::erase::Owned& owned);
// Erases a closed shelf's folder under `root`.
[[nodiscard]] Result<mirror::erase::EraseOutcome> erase_shelf(
    const MirrorState& state, const std::filesystem::path& root, std::string_view shelf,
    const mirror::erase::Owned& owned, const std::vector<std::string>& for_good);

}  // namespace tg::mirror_shell
