#include "tray_panel/panel.h"

#include "lib/data_folder.h"

namespace tg::tray_panel {

Result<void> build_tray_panel(fw::App& app) {
  auto browser_data = shell::webview_folder(app);
  if (!browser_data) return Error{browser_data.error()};
  fw::WindowConfig config;
  config.label = "tray";
  config.url = "tray.html";
  config.title = "Tessel Grove";
  config.data_directory = *browser_data;  // the same storage as the main window
  config.width = 320;
  config.height = 380;
  config.decorations = false;
  config.shadow = true;
  config.resizable = false;
  config.always_on_top = true;
  config.skip_taskbar = true;
  config.visible = false;
  if (const auto* main = app.context().config.window("main")) {
    config.background_color = main->background_color;
  }
  auto built = app.create_window(config);
  if (!built) return Error{built.error()};
  return {};
}

}  // namespace tg::tray_panel
