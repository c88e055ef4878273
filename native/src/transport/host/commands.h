#pragma once

// The bodies of the road's and the stored files' commands: transport_info, transport_call,
// files_open, files_stored, files_remove, files_room and files_touch.

#include "lib/commands.h"

namespace tg::transport::host {

// Gives the seven commands of the table their bodies.
void register_transport_commands(shell::Dispatcher& dispatcher);

}  // namespace tg::transport::host
