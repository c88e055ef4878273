#pragma once

// The bodies of the mirror's lifecycle and fetch-answer commands.

#include "lib/commands.h"

namespace tg::mirror_shell {

void register_lifecycle_commands(shell::Dispatcher& dispatcher);

}  // namespace tg::mirror_shell
