#pragma once

// The network operations the helper host's scripts call, in their declaration order: fetch,
// the held session and sign-in doors, and the WebSocket's five.

#include <memory>
#include <vector>

#include "helper/net/net.h"
#include "helper/runtime/ops.h"

namespace tg::helper::net_ops {

[[nodiscard]] std::vector<OpDecl> net_ops();
[[nodiscard]] std::vector<OpDecl> ws_ops();

// The eight session and sign-in operations.
[[nodiscard]] std::vector<OpDecl> session_ops();

// The run's network record, or null after failing the call with "helper: this runtime has no
// network".
[[nodiscard]] std::shared_ptr<net::Net>* helper_net(OpScope& call);

}  // namespace tg::helper::net_ops
