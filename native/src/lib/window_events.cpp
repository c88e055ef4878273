#include "lib/window_events.h"

#include "mirror_shell/mirror_state.h"
#include "tray_panel/panel.h"

namespace tg::shell {

void handle_window_event(fw::App& app, fw::Window& window, fw::WindowEvent& event) {
  if (window.label() == "tray") {
    if (event.kind() == fw::WindowEventKind::focus_changed) {
      tray_panel::panel_focus_changed(app, window, event.focused);
    } else if (event.kind() == fw::WindowEventKind::close_requested) {
      event.prevent_close();
      (void)window.hide();
    }
    return;
  }
  if (event.kind() != fw::WindowEventKind::close_requested) return;
  // Whatever follows, the window itself is never destroyed by a close.
  event.prevent_close();
  auto& mirror = app.state<mirror_shell::MirrorState>();
  if (mirror.background()) {
    (void)window.hide();
    return;
  }
  mirror.disconnect();
  app.exit(0);
}

void show_main_window(fw::App& app) {
  fw::Window* main = app.window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

}  // namespace tg::shell
