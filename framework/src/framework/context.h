#pragma once

// The application context: everything the framework needs to open the windows and police
// the pages, compiled into the program. Nothing in it is read from disk at run time.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/acl.h"
#include "framework/assets.h"
#include "framework/window_config.h"

namespace tg::fw {

struct PackageInfo {
  std::string product_name;  // display name and window title
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::string name;  // the package's own name
  std::string authors;
  std::string description;
};

struct Config {
  PackageInfo package;
  std::vector<WindowConfig> windows;
  // The development page server; only a debug build loads it or grants it anything.
  std::optional<std::string> dev_url;
  nlohmann::json plugins = nlohmann::json::object();  // each plugin's section, by name

  [[nodiscard]] const WindowConfig* window(std::string_view label) const {
    for (const WindowConfig& entry : windows) {
      if (entry.label == label) return &entry;
    }
    return nullptr;
  }
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, static
};

struct Context {
  Config config;
  std::optional<Icon> default_window_icon;
  std::shared_ptr<const AssetProvider> assets;
  Acl acl;
  // Test builds only (the release program never sets it): a WebDriver session may drive the
  // main window. Its web context allows automation and its view is made for the session.
  bool automation = false;
};

}  // namespace tg::fw
