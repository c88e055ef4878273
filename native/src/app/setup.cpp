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

namespace {

// The tray panel is a web view of its own, with a page process of its own: built beside the
// main window, its start competes with the main page's first paint. It is built once the main
// page has loaded, or once that page's process has ended, on the next turn of the event loop.
void build_tray_panel_after_main_page(fw::App& app) {
  app.on_webview_event([&app, asked = false](const fw::WebViewEvent& event) mutable {
    using Kind = fw::WebViewEvent::Kind;
    if (asked || event.window_label != "main") return;
    if (event.kind != Kind::load_finished && event.kind != Kind::renderer_crashed) return;
    asked = true;
    // A panel that cannot be built leaves the tray icon's click without a panel; the main
    // window and everything else go on.
    app.run_on_main_thread([&app] { (void)tray_panel::build_tray_panel(app); });
  });
}

}  // namespace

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
  build_tray_panel_after_main_page(app);

  if (fw::Window* main = app.window("main")) {
    // The title-bar colours' failure never ends the start. Show only: neither unminimised
    // nor focused here.
    (void)set_titlebar_colors(*main, "#e8e6e2", "#1b1916");
    if (!background) (void)main->show();
  }
  return {};
}

}  // namespace tg::shell
