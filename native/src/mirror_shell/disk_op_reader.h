#pragma once

// Reading one disk operation from the page's JSON text, by hand: the page reads the fault texts
// and their positions ("missing field `kind` at line 1 column 2"), which no general JSON
// library gives. Members may come in any order and unknown members are dropped; the operation
// may also be written as an array (the kind, then its fields in order). At most 127 arrays and
// objects nest, the operation's own included.

#include <string_view>

#include "base/result.h"
#include "staging/disk_op.h"

namespace tg::mirror_shell {

// The operation, or the fault text with " at line {} column {}".
[[nodiscard]] Result<mirror::staging::DiskOp> parse_disk_op(std::string_view bytes);

}  // namespace tg::mirror_shell
