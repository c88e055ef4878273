#pragma once

// Folders of the store held open by descriptor. Everything below the files folder is reached
// with openat relative to a held folder and never through a symbolic link, so a link planted
// in the store cannot send a read or a write anywhere else.

#include <filesystem>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tg::transport {

// A failed system call: its errno, kept so callers can tell a missing file from the rest.
struct SysFailure {
  int error = 0;
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool missing() const noexcept;
};

template <typename T>
struct SysResult {
  T value{};
  int error = 0;  // 0 when value holds
  [[nodiscard]] bool ok() const noexcept { return error == 0; }
  [[nodiscard]] SysFailure failure() const noexcept { return {error}; }
};

// Opens a folder by path, the last component not followed when it is a link. With `create`,
// missing folders along the path are made first, each with mode 0700.
[[nodiscard]] SysResult<UniqueFd> open_folder(const std::filesystem::path& path, bool create);

// Opens the folder `name` inside `parent` without following a link; with `create` it is made
// first (mode 0700) when missing, and `parent` flushed so that the new name lasts.
[[nodiscard]] SysResult<UniqueFd> open_folder_at(int parent, const std::string& name, bool create);

// Opens the file `name` inside `parent` with `flags`, never through a link and never blocking
// on something that is not a plain file.
[[nodiscard]] SysResult<UniqueFd> open_file_at(int parent, const std::string& name, int flags,
                                               unsigned mode = 0600);

// Flushes a folder's entries to the disk, retrying an interrupted flush; answers the errno.
[[nodiscard]] int sync_folder(int fd);

// Makes the folder and every missing parent, each with mode 0700, and flushes the parent of
// each folder it made.
[[nodiscard]] int make_folders(const std::filesystem::path& path);

}  // namespace tg::transport
