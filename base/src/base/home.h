#pragma once

// The user's home folder, by one rule for every part of the program.

#include <filesystem>

#include "base/result.h"

namespace tg {

// `HOME` when it is an absolute path; else the home folder of the user's account entry when that
// is absolute; else an error text. A relative or empty value is never trusted, and there is no
// fallback to "/" (which would put the program's folders at the top of the file system).
// Thread rule: any thread (the account entry is read with getpwuid_r).
[[nodiscard]] Result<std::filesystem::path> home_folder();

// The same rule over given values (either may be null), for tests and callers that already
// hold them.
[[nodiscard]] Result<std::filesystem::path> home_folder_from(const char* home_variable,
                                                             const char* account_home);

}  // namespace tg
