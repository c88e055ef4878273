#pragma once

// Reads the framework's configuration keys (camelCase, as the configuration file spells them)
// into its own types.

#include <nlohmann/json.hpp>

#include "framework/context.h"
#include "framework/window_config.h"
#include "base/result.h"

namespace tg::fw {

// One window entry. Keys left out keep the framework's defaults.
[[nodiscard]] Result<WindowConfig> window_config_from_json(const nlohmann::json& entry);

// The package identity, the windows, the development address and the plugins' sections.
[[nodiscard]] Result<Config> config_from_json(const nlohmann::json& config);

// "#rrggbb" or "#rrggbbaa".
[[nodiscard]] std::optional<Rgba> parse_rgba(std::string_view text);

}  // namespace tg::fw
