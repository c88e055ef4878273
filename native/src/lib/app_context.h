#pragma once

// The generated application context: configuration, window icon, page assets and grants.

#include "base/result.h"
#include "framework/context.h"

namespace tg::shell {

// Builds the context from the compiled-in tables; reads nothing from disk. Thread rule: any
// thread (the run builds it on a thread of its own with a large stack).
[[nodiscard]] Result<fw::Context> build_app_context();

}  // namespace tg::shell
