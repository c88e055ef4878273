#pragma once

// The page's commands that reach the desktop: sign_in_ready (the program becomes the handler
// of its URL scheme), open_external (an address opened with its default handler) and
// set_titlebar_colors; and what the running instance does with a second start.

#include <string_view>

#include "app/single_instance.h"
#include "framework/app.h"
#include "lib/commands.h"

namespace tg::shell {

void register_desktop_commands(Dispatcher& dispatcher);

// A second start: its sign-in link, if one of its arguments is, goes to the main page as
// "sign-in-answer"; in every case the main window comes forward. UI thread.
void on_second_instance(fw::App& app, const SecondStart& start);

// Paints the window's frame in the page's colours; "invalid paper color" or "invalid ink
// color" when one does not parse (paper is checked first). UI thread.
Result<void> set_titlebar_colors(fw::Window& window, std::string_view paper, std::string_view ink);

}  // namespace tg::shell
