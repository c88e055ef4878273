#pragma once

// The one-time setup step, run after the application exists and before the event loop
// delivers any event.

#include "base/result.h"
#include "framework/app.h"

namespace tg::shell {

// True when any argument, the program path included, is exactly "--background".
[[nodiscard]] bool started_in_background(int argc, char** argv);

// Makes the data folder, builds the main window from its configuration with its browser data
// in the data folder's `webview` folder, builds the tray icon, and shows the main window
// unless the run started in the background; the tray panel follows once the main page has
// loaded. An error ends the start. UI thread.
[[nodiscard]] Result<void> setup_app(fw::App& app, bool background);

}  // namespace tg::shell
