#include "watch/shelf_rename.h"

#include "sys/entry_ops.h"
#include "sys/paths.h"
#include "watch/names.h"

namespace tg::mirror::watch {

Result<bool> rename_shelf_folder(std::string_view root, std::string_view from,
                                 std::string_view to) {
  if (!is_shelf_folder_name(from) || !is_shelf_folder_name(to)) {
    return Error{"not a shelf's folder"};
  }
  if (from == to) return true;

  sys::SysResult<sys::Handle> folder = sys::open_attributes(sys::join_path(root, from));
  if (!folder) return false;
  sys::SysResult<sys::EntryStat> st = sys::stat_entry(*folder);
  if (!st || !st->is_folder) return false;

  // What the new name reaches decides. Nothing: a plain rename. The folder itself: the file
  // system folds case and this is a change of case only, made through a private name since a
  // rename that never replaces cannot land on its own entry. Anything else: it stays.
  const std::string target = sys::join_path(root, to);
  bool case_only = false;
  if (sys::SysResult<sys::Handle> there = sys::open_attributes(target); there.ok()) {
    if (there->device() != folder->device() || there->inode() != folder->inode()) return false;
    case_only = true;
  }
  const sys::SysResult<void> renamed = case_only ? sys::rename_through_private_name(*folder, target)
                                                 : sys::rename_by_handle(*folder, target);
  if (renamed) return true;
  const sys::SysError& error = renamed.error();
  // Something took the name meanwhile, or the folder examined is no longer under its name.
  if (error.is(sys::win32::file_exists) || error.is(sys::win32::already_exists) ||
      error.is(sys::win32::dir_not_empty) || error.is(sys::win32::file_not_found)) {
    return false;
  }
  return Error{"renaming the shelf's folder: " + error.message()};
}

}  // namespace tg::mirror::watch
