#pragma once

#include <string>

namespace tg {

// The system's own sentence for an errno value ("No such file or directory").
// Thread rule: any thread.
[[nodiscard]] std::string sys_error_text(int error);

}  // namespace tg
