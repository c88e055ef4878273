#pragma once

// The user's Trash, laid out as freedesktop.org's Trash standard has it: the home trash
// ($XDG_DATA_HOME/Trash) for folders on the home trash's volume, else `$topdir/.Trash/$uid`
// when `$topdir/.Trash` is a real folder with the sticky bit, else `$topdir/.Trash-$uid`.
// A folder goes in by one rename after its info file is flushed; it is never copied, and it is
// never destroyed in place of trashing.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "sys/handle.h"

namespace tg::mirror::erase {

// Where trashed entries and their info files go.
struct TrashPlace {
  std::string base;    // the trash folder: holds files/ and info/
  std::string topdir;  // empty for the home trash; else the volume's top folder
};

// The Trash for an entry on the volume of `entry` (an open handle), made when missing.
// Failure: the text "the Recycle Bin did not take the folder, so it was kept".
[[nodiscard]] Result<TrashPlace> trash_for(const sys::Handle& entry);

// The home trash folder: $XDG_DATA_HOME/Trash when XDG_DATA_HOME is absolute, else
// $HOME/.local/share/Trash.
[[nodiscard]] Result<std::string> home_trash();

// The top folder of the volume that holds `path` (an absolute path to a folder).
[[nodiscard]] Result<std::string> volume_top(const std::string& path);

// Moves the folder of `folder` (named by `shown_path`, the absolute path the user sees) into the
// Trash: the info file first, created under a free name and flushed, then the rename, which
// never replaces; a failed rename removes the info file again. Then the trash's directory-size
// cache is updated (best effort).
[[nodiscard]] Result<void> recycle_folder(sys::Handle& folder, const std::string& shown_path,
                                          std::uint64_t bytes);

// Percent-encodes a path for an info file's Path key ("/" kept).
[[nodiscard]] std::string encode_trash_path(std::string_view path);

}  // namespace tg::mirror::erase
