#pragma once

// The single-instance guard where no session bus is reachable: a lock file and a Unix socket
// in a private folder under $XDG_RUNTIME_DIR. The holder of the lock listens on the socket; a
// later start connects, sends its arguments and working folder, and waits for the answer: "1"
// taken, or "0" and a reason refused. The holder reads each hand-over on a thread of its own,
// never on the interface thread, and hands the start to the interface thread once it is whole.

#include "app/single_instance.h"

namespace tg::shell {

// As claim_single_instance. Thread rule: the main thread, before the event loop runs.
[[nodiscard]] Result<Claim> claim_by_socket(int argc, char** argv, std::chrono::milliseconds wait);

}  // namespace tg::shell
