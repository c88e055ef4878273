#pragma once

// The network operations the helper host's scripts call: fetch, for now.

#include <vector>

#include "helper/runtime/ops.h"

namespace tg::helper::net_ops {

[[nodiscard]] std::vector<OpDecl> net_ops();

}  // namespace tg::helper::net_ops
