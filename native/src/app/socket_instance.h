#pragma once

// The single-instance guard where no session bus is reachable: a lock file and a Unix socket
// in a private folder under $XDG_RUNTIME_DIR. The holder of the lock listens on the socket; a
// later start connects, sends its arguments and working folder, and waits for the answer.

#include "app/single_instance.h"

namespace tg::shell {

// As claim_single_instance. Thread rule: the main thread, before the event loop runs.
[[nodiscard]] Result<Claim> claim_by_socket(int argc, char** argv);

}  // namespace tg::shell
