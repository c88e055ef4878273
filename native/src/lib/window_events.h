#pragma once

// What closing a window and losing the focus mean. The main window never closes at once: the
// page is first told ("tg://close-requested") so it can save the open note, and the close or
// quit goes ahead when the page asks the window to close, or after three seconds. Then, with
// background mode off, closing the main window ends the application; with it on, the window
// only hides. The tray panel hides on a close request and when it loses the focus.

#include "framework/app.h"

namespace tg::shell {

enum class LeaveKind { close, quit };

// The framework's window-event handler. UI thread.
void handle_window_event(fw::App& app, fw::Window& window, fw::WindowEvent& event);

// Asks the page to prepare for a close of the main window or a quit of the application, and
// carries it out once the page answers or the grace time passes. A request while one waits
// joins it (a quit wins over a close). UI thread.
void request_leave(fw::App& app, LeaveKind kind);

// Brings the main window back: unminimised, shown and focused, in this order. Each step's
// error is dropped and the next one still runs. UI thread.
void show_main_window(fw::App& app);

}  // namespace tg::shell
