#include <cstdlib>

#include "helper/selftest/runners.h"
#include "base/utf8.h"

namespace tg::helper {

std::optional<std::string> take_env_var(const char* name) {
  std::optional<std::string> value;
  if (const char* raw = std::getenv(name)) {
    std::string text(raw);
    if (!text.empty() && is_valid_utf8(text)) value = std::move(text);
  }
  ::unsetenv(name);
  return value;
}

}  // namespace tg::helper
