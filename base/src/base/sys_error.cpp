#include "base/sys_error.h"

#include <cstring>

namespace tg {

std::string sys_error_text(int error) {
  char buffer[256];
  // GNU strerror_r answers a pointer that may or may not be the buffer.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return text ? std::string(text) : "error " + std::to_string(error);
}

}  // namespace tg
