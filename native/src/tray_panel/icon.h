#pragma once

// The tray icon and its menu: built hidden, shown while background mode is on. A left click
// opens or closes the tray panel; the menu opens on the right button.

#include <string_view>

#include "base/result.h"
#include "framework/app.h"

namespace tg::tray_panel {

// Every function: UI thread.
[[nodiscard]] Result<void> build_tray_icon(fw::App& app);

// The menu's items: "open" brings the main window back, "quit" ends the application.
void on_tray_menu_event(fw::App& app, std::string_view item_id);
// Only a left button's release opens or closes the panel.
void on_tray_icon_event(fw::App& app, const fw::TrayIconEvent& event);

// Lets the page save first, then disconnects the mirror and ends the application with exit
// code 0.
void quit_app(fw::App& app);

}  // namespace tg::tray_panel
