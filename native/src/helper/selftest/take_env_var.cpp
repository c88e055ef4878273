#include <cstdlib>
#include <cstring>

#include "base/utf8.h"
#include "helper/selftest/runners.h"

namespace tg::helper {

std::optional<std::string> take_env_var(const char* name) {
  std::optional<std::string> value;
  if (char* raw = std::getenv(name)) {
    std::string text(raw);
    if (!text.empty() && is_valid_utf8(text)) value = std::move(text);
    // Removing the variable only unlinks it: the bytes the process started with stay readable
    // in /proc/<pid>/environ (and a session id with them) until overwritten where they lie.
    ::explicit_bzero(raw, std::strlen(raw));
  }
  ::unsetenv(name);
  return value;
}

}  // namespace tg::helper
