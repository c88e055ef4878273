#pragma once

// The network operations the helper host's scripts call: fetch, and the WebSocket's five.

#include <vector>

#include "helper/runtime/ops.h"

namespace tg::helper::net_ops {

[[nodiscard]] std::vector<OpDecl> net_ops();
[[nodiscard]] std::vector<OpDecl> ws_ops();

}  // namespace tg::helper::net_ops
