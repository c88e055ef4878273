#pragma once

// The application's data folder: `.tesselgrove` in the home folder, with `files` (the stored
// files, which the page may load through the asset protocol) and `webview` (the windows'
// browser data: storage and the web session). Each is made with mode 0700.

#include <filesystem>

#include "base/result.h"
#include "framework/app.h"

namespace tg::shell {

// The data folder's path; nothing is created.
[[nodiscard]] Result<std::filesystem::path> app_folder(const fw::App& app);

// Makes the folder, and any missing parents, when it is not there; the folder itself with
// `mode`. A file or anything else in its place is an error: "{path}: {reason}".
[[nodiscard]] Result<void> make_folder(const std::filesystem::path& folder, mode_t mode);

// Creates the data folder and its `files` folder and allows `files`, with everything below
// it, in the asset protocol's scope. UI thread.
[[nodiscard]] Result<void> allow_files_folder(fw::App& app);

// The windows' browser data folder, created when missing.
[[nodiscard]] Result<std::filesystem::path> webview_folder(const fw::App& app);

}  // namespace tg::shell
