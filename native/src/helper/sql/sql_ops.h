#pragma once

// The ten SQL operations, in the order the platform extension declares them, and the record
// their state step puts into the op state (an empty handle table).

#include <vector>

#include "helper/runtime/ops.h"

namespace tg::helper::sql {

[[nodiscard]] std::vector<OpDecl> sql_ops();
void put_sql_state(OpState& state);

}  // namespace tg::helper::sql
