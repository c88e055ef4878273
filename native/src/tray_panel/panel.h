#pragma once

// The tray panel's window: a small frameless window labelled "tray" that shows `tray.html`,
// built hidden; what opens and places it arrives with the tray icon.

#include "framework/app.h"
#include "base/result.h"

namespace tg::tray_panel {

// UI thread.
[[nodiscard]] Result<void> build_tray_panel(fw::App& app);

}  // namespace tg::tray_panel
