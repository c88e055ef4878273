#pragma once

// The page's staging commands, without the framework: each looks the open shelf folder up,
// holds its own reference for the whole call, and has the folder do the disk work.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mirror_shell/mirror_state.h"

namespace tg::mirror_shell {

// The listing for one shelf, sorted by name as bytes.
[[nodiscard]] Result<nlohmann::ordered_json> staging_listing(const MirrorState& state,
                                                             std::string_view shelf);
// {"size":n}. "not a hash" comes before the folder is looked up.
[[nodiscard]] Result<nlohmann::ordered_json> take_file(const MirrorState& state,
                                                       std::string_view shelf,
                                                       std::string_view file,
                                                       std::string_view sha256);
[[nodiscard]] Result<nlohmann::ordered_json> take_staged(const MirrorState& state,
                                                         std::string_view shelf,
                                                         std::string_view name,
                                                         std::string_view sha256);
// null, or the refusal word as JSON text ("\"busy\"").
[[nodiscard]] Result<nlohmann::ordered_json> clean_staged(const MirrorState& state,
                                                          std::string_view shelf,
                                                          std::string_view name, bool ingested);
[[nodiscard]] Result<nlohmann::ordered_json> restore_staged(const MirrorState& state,
                                                            std::string_view shelf,
                                                            std::string_view name,
                                                            std::string_view to);
[[nodiscard]] Result<nlohmann::ordered_json> settle(const MirrorState& state,
                                                    std::string_view shelf,
                                                    const std::vector<std::string>& lock,
                                                    const std::vector<std::string>& unlock);
// "marked", "left", "busy" or "failed".
[[nodiscard]] Result<nlohmann::ordered_json> confirm(const MirrorState& state,
                                                     std::string_view shelf, std::string_view file,
                                                     std::string_view sha256);

}  // namespace tg::mirror_shell
