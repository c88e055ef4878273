/*
 * Works out the paths under the application's data folder and creates them when needed. app_folder
 * only joins the path; allow_files_folder and webview_folder start from it and create through
 * make_folder, which returns a system failure as an error carrying the path.
 */
#include "lib/data_folder.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/sys_error.h"

namespace tg::shell {
namespace {

Error folder_error(const std::filesystem::path& path, int error) {
  return Error{path.string() + ": " + sys_error_text(error)};
}

}  // namespace

Result<std::filesystem::path> app_folder(const fw::App& app) {
  auto home = app.home_dir();
  if (!home) return Error{home.error()};
  return *home / ".tesselgrove";
}

Result<void> make_folder(const std::filesystem::path& folder, mode_t mode) {
  struct stat info {};
  // stat follows symbolic links, so a link to a folder counts as a folder.
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return folder_error(folder, EEXIST);
  }
  // Only a missing path is worth creating; another failure, such as a denied search, is returned
  // as it is.
  if (errno != ENOENT) return folder_error(folder, errno);
  // The root is its own parent, so the comparison ends the recursion there. Missing parents get
  // 0777 less the process's umask, not the caller's mode.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = make_folder(folder.parent_path(), 0777); !parent) return parent;
  }
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return folder_error(folder, errno);
  // Made by another process meanwhile: it must still be a folder.
  if (::stat(folder.c_str(), &info) != 0) return folder_error(folder, errno);
  if (!S_ISDIR(info.st_mode)) return folder_error(folder, EEXIST);
  return {};
}

Result<void> allow_files_folder(fw::App& app) {
  auto folder = app_folder(app);
  if (!folder) return Error{folder.error()};
  // A folder whose name begins with "." is hidden already; nothing more marks it.
  if (auto made = make_folder(*folder, 0700); !made) return made;
  const auto files = *folder / "files";
  if (auto made = make_folder(files, 0700); !made) return made;
  return app.asset_scope().allow_directory(files, true);
}

Result<std::filesystem::path> webview_folder(const fw::App& app) {
  auto folder = app_folder(app);
  if (!folder) return Error{folder.error()};
  auto webview = *folder / "webview";
  if (auto made = make_folder(webview, 0700); !made) return Error{made.error()};
  return webview;
}

}  // namespace tg::shell
