#pragma once

// The tray panel's window: a small frameless window labelled "tray" that shows `tray.html`,
// built hidden, opened and closed by clicks on the tray icon beside the click, and fitted to
// the height its page asks for.

#include "base/result.h"
#include "framework/app.h"

namespace tg::tray_panel {

// Every function: UI thread.
[[nodiscard]] Result<void> build_tray_panel(fw::App& app);

// Hides the panel when it is shown; otherwise places it beside the click at (x, y), physical
// pixels, at the last fitted height, shows it and gives it the focus. A toggle that comes right
// after the panel hid itself on losing the focus does nothing: it is the click that hid it.
void toggle_tray_panel(fw::App& app, double x, double y);

// Sizes and moves `panel` beside a click at (x, y) for a page `height` logical pixels tall, on
// the monitor holding the click; nothing when no monitor holds it.
void place_tray_panel(fw::App& app, fw::Window& panel, double x, double y, double height);

// The body of tray_fit: keeps the clamped height for the next opening and, when the panel is
// shown, resizes it, keeping its bottom edge where it was unless it hangs from the top of the
// work area. Only a failed resize is an error.
[[nodiscard]] Result<void> tray_panel_fit(fw::App& app, double height);

// What the window-event handler does with the panel's focus changes: a loss hides the panel,
// and a hide of the shown panel holds back the next click's toggle.
void panel_focus_changed(fw::App& app, fw::Window& panel, bool focused);

}  // namespace tg::tray_panel
