#pragma once

// The tables the build generates from the application's configuration and the built page
// (tools/app_context); app_context.cpp turns them into the framework's context.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "framework/acl.h"
#include "framework/assets.h"
#include "framework/context.h"

namespace tg::app_context {

struct GeneratedData {
  std::string_view config_json;  // identity, windows, plugins, and in a debug build the dev address
  std::span<const std::string_view> labels;
  std::span<const fw::AclEntry> acl;
  fw::StaticAssetTable assets;
  std::optional<fw::Icon> window_icon;
};

[[nodiscard]] const GeneratedData& generated();

}  // namespace tg::app_context
