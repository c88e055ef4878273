#include "app/setup.h"

#include <string_view>

#include "app/desktop_commands.h"
#include "lib/data_folder.h"
#include "transport/host/attach.h"
#include "tray_panel/icon.h"
#include "tray_panel/panel.h"

namespace tg::shell {

bool started_in_background(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--background") return true;
  }
  return false;
}

Result<void> setup_app(fw::App& app, bool background) {
  if (auto allowed = allow_files_folder(app); !allowed) return allowed;

  const fw::WindowConfig* entry = app.context().config.window("main");
  if (!entry) return Error{"no main window in the config"};
  fw::WindowConfig config = *entry;
  auto browser_data = webview_folder(app);
  if (!browser_data) return Error{browser_data.error()};
  // The only setting of the entry that setup changes; the entry creates the window hidden.
  config.data_directory = *browser_data;
  if (auto built = app.create_window(config); !built) return Error{built.error()};

  // The fast road's failures never end the start: transport_info reports them.
  transport::host::start_fast_road(app);
  if (auto icon = tray_panel::build_tray_icon(app); !icon) return icon;
  if (auto panel = tray_panel::build_tray_panel(app); !panel) return panel;

  if (fw::Window* main = app.window("main")) {
    // The title-bar colours' failure never ends the start. Show only: neither unminimised
    // nor focused here.
    (void)set_titlebar_colors(*main, "#e8e6e2", "#1b1916");
    if (!background) (void)main->show();
  }
  return {};
}

}  // namespace tg::shell
