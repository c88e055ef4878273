#pragma once

// The page's commands on shelf folders: make, rename, open, close, keep and rehome; and the
// fast road's disk operations, answered from the open folders.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mirror_shell/mirror_state.h"
#include "mirror_shell/shelf_folders.h"

namespace tg::shell {
class Dispatcher;
}

namespace tg::mirror_shell {

// Gives the six commands their bodies.
void register_shelf_commands(shell::Dispatcher& dispatcher);

// Answers the fast road's disk operations from `state`, which must live to the end, unless a
// test build put its own answers in place first.
void answer_disk_operations(MirrorState& state);

}  // namespace tg::mirror_shell
