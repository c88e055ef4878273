#pragma once

// Failures of the placeholder layer: an errno, or one of the layer's own conditions, which the
// mirror shows as the matching Windows codes.

#include <cstdint>

#include "base/result.h"

namespace tg::cloudfiles {

enum class Cond : std::uint8_t {
  os,                 // `os_errno` says what failed
  not_a_placeholder,  // the file carries no placeholder record (Win32 376)
  already_connected,  // another process holds the sync root (Win32 378)
  identity_too_long,  // an identity above `kMaxIdentity` bytes
};

struct CfError {
  Cond cond = Cond::os;
  int os_errno = 0;
};

template <typename T>
using CfResult = Result<T, CfError>;

[[nodiscard]] inline CfError os_error(int error) noexcept {
  return CfError{Cond::os, error};
}

}  // namespace tg::cloudfiles
