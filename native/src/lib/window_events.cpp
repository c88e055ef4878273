#include "lib/window_events.h"

#include "mirror_shell/mirror_state.h"

namespace tg::shell {

void handle_window_event(fw::App& app, fw::Window& window, fw::WindowEvent& event) {
  if (window.label() == "tray") {
    const bool close = event.kind() == fw::WindowEventKind::close_requested;
    const bool focus_lost = event.kind() == fw::WindowEventKind::focus_changed && !event.focused;
    if (close) event.prevent_close();
    if (close || focus_lost) (void)window.hide();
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
