/*
 * Finds the home folder by handing two candidates, the environment's and the account entry's, to
 * home_folder_from, which takes the first that begins with "/".
 */
#include "base/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tg {

Result<std::filesystem::path> home_folder_from(const char* home_variable,
                                               const char* account_home) {
  if (home_variable && home_variable[0] == '/') return std::filesystem::path(home_variable);
  if (account_home && account_home[0] == '/') return std::filesystem::path(account_home);
  return Error{
      "the home folder is unknown: HOME is not set to an absolute path and the user's account "
      "names no absolute home folder; set HOME to your home folder and start again"};
}

Result<std::filesystem::path> home_folder() {
  const char* home_variable = std::getenv("HOME");
  // An absolute HOME settles it, so the account database is not read.
  if (home_variable && home_variable[0] == '/') return home_folder_from(home_variable, nullptr);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no size to suggest.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  const int failed = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  // pw_dir points into `buffer`, so the path is built while that still lives.
  return home_folder_from(home_variable, failed == 0 && found ? found->pw_dir : nullptr);
}

}  // namespace tg
