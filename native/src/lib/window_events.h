#pragma once

// What closing a window and losing the focus mean: with background mode off, closing the main
// window ends the application; with it on, the window only hides. The tray panel hides on a
// close request and when it loses the focus.

#include "framework/app.h"

namespace tg::shell {

// The framework's window-event handler. UI thread.
void handle_window_event(fw::App& app, fw::Window& window, fw::WindowEvent& event);

// Brings the main window back: unminimised, shown and focused, in this order. Each step's
// error is dropped and the next one still runs. UI thread.
void show_main_window(fw::App& app);

}  // namespace tg::shell
