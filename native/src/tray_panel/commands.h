#pragma once

// The nine tray commands: seven for the panel's page, two for the main page, which answers the
// panel's requests through them. The panel never acts on the mirror itself: its requests reach
// the main page as events.

#include "lib/commands.h"

namespace tg::tray_panel {

void register_tray_commands(shell::Dispatcher& dispatcher);

}  // namespace tg::tray_panel
