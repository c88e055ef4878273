#pragma once

// One window entry of the application's configuration, as the generated context carries it
// and as `App::create_window` takes it.

#include <filesystem>
#include <optional>
#include <string>

#include "framework/types.h"

namespace tg::fw {

struct WindowConfig {
  std::string label;
  bool create = true;              // the framework opens it at start by itself
  std::string url = "index.html";  // an app page (relative) or, in a debug build, the dev address
  std::string title;
  double width = 800;  // logical pixels
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;  // take the focus when first shown
  bool focusable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool center = false;
  bool maximized = false;
  bool shadow = true;
  std::optional<Rgba> background_color;
  bool drag_drop_enabled = true;
  bool use_https_scheme = false;
  bool zoom_hotkeys_enabled = false;
  // The browser data folder (storage, caches). Windows with the same folder share one web
  // context; none means the framework's own default under the user's data folder.
  std::optional<std::filesystem::path> data_directory;
};

}  // namespace tg::fw
