/*
 * Builds the tray icon and routes its events: the menu leads to the main window or to quitting, a
 * click to the panel. The ids given to the menu in build_tray_icon are the ones on_tray_menu_event
 * compares, so the two must change together.
 */
#include "tray_panel/icon.h"

#include "lib/window_events.h"
#include "tray_panel/panel.h"

namespace tg::tray_panel {

Result<void> build_tray_icon(fw::App& app) {
  fw::TrayIconConfig config;
  config.id = "main";
  // Hosts keep their per-application settings for an icon under this name.
  config.application_id = "tesselgrove";
  config.title = "Tessel Grove";
  config.menu = {{"open", "Open Tessel Grove", true}, {"quit", "Quit", true}};
  // The left button is taken by the panel; with this on, one click would open the menu as well.
  config.menu_on_left_click = false;
  config.icon = app.context().default_window_icon;
  config.visible = false;
  config.on_menu_event = on_tray_menu_event;
  config.on_icon_event = on_tray_icon_event;
  auto icon = app.create_tray_icon(std::move(config));
  if (!icon) return Error{icon.error()};
  return (*icon)->set_visible(false);
}

void on_tray_menu_event(fw::App& app, std::string_view item_id) {
  if (item_id == "open") {
    shell::show_main_window(app);
  } else if (item_id == "quit") {
    quit_app(app);
  }
}

void on_tray_icon_event(fw::App& app, const fw::TrayIconEvent& event) {
  // A click is reported for the press and for the release; acting on both would toggle the panel
  // twice.
  if (event.kind != fw::TrayIconEvent::Kind::click || event.button != fw::MouseButton::left ||
      event.state != fw::MouseButtonState::up) {
    return;
  }
  toggle_tray_panel(app, event.x, event.y);
}

void quit_app(fw::App& app) {
  shell::request_leave(app, shell::LeaveKind::quit);
}

}  // namespace tg::tray_panel
