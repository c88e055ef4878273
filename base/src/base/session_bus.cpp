/*
 * Looks for a session bus in the environment without connecting to one.
 */
#include "base/session_bus.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tg {

bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  // With the error_code, a failed lookup answers false instead of throwing.
  return runtime != nullptr && *runtime != '\0' &&
         std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ignored);
}

}  // namespace tg
