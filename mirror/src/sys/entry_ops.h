#pragma once

// Renames, deletes, folders and attributes. Renames never replace: an existing target fails
// with "already exists" (Win32 183). Renames and deletes act on the entry an open handle holds
// and re-check, by inode, that its name still reaches it before and after the step, so an entry
// swapped in under the name meanwhile is refused rather than moved or deleted.
//
// Every function here may run on any thread.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "sys/handle.h"

namespace tg::mirror::sys {

// Gives the entry of `handle` the path `target`, never replacing. Afterwards the handle names
// the entry at its new place. An entry found under the handle's name that is not the handle's
// own, before or after the rename, fails with Win32 2 and is left where it was.
[[nodiscard]] SysResult<void> rename_by_handle(Handle& handle, std::string_view target);

// Renames by handle in two steps, through a private name in the entry's folder. On a file system
// that folds letter case, a name differing only in case reaches the entry itself, so a rename that
// never replaces cannot go there in one step. If the second step fails the name is put back.
[[nodiscard]] SysResult<void> rename_through_private_name(Handle& handle, std::string_view target);

// Moves the entry at `from` to `to`, never replacing, and flushes both folders to disk.
[[nodiscard]] SysResult<void> move_file_write_through(std::string_view from, std::string_view to);

// Deletes the entry of `handle` (a file, a link, or an empty folder), read-only or not. The
// entry is first renamed to a private name in its folder (".tg-gone-" and 16 hexadecimal
// digits) and checked there, so that only the entry the handle holds is ever removed. A folder
// that is not empty fails with Win32 145. A process that dies between the rename and the
// removal leaves the private name behind; `sweep_leftovers` and `list_folder` remove it.
[[nodiscard]] SysResult<void> delete_by_handle(Handle& handle);

// Makes the folder `path`; the folder above it must exist (else Win32 3).
[[nodiscard]] SysResult<void> make_directory(std::string_view path);

// Flushes a folder's entries (names made, renamed or removed in it) to disk.
[[nodiscard]] SysResult<void> flush_folder(int folder_fd);

// Sets or clears read-only, which here means that no write bit is set: clearing it gives the
// owner the write bit back. A folder is not changed itself; the files below it are, passing
// over dot-named entries and links. Best effort: nothing it meets stops it or is reported.
void set_read_only(std::string_view path, bool on);

// Marks a folder as the application's own. Dot-named folders are hidden from listings here by
// their names alone, so this only checks that the entry is there.
[[nodiscard]] SysResult<void> hide_as_system(std::string_view path);

// One entry of a folder listing. Links are reported as links, never followed.
struct FolderEntry {
  std::string name;
  bool is_folder = false;
  bool is_link = false;
};

// How old a delete's leftover must be before a sweep removes it: a delete in progress in
// another thread or process is never cut short.
inline constexpr std::chrono::seconds leftover_age{60};

// Removes the leftovers of interrupted deletes in an open folder whose last change is at least
// `min_age` old (a leftover folder only while it is empty); answers how many went.
std::size_t sweep_leftovers(const Handle& folder, std::chrono::seconds min_age = leftover_age);

// The entries of an open folder (opened as `OpenMode::folder` or `OpenMode::attributes`),
// without "." and "..", in the order the system gives them. Leftovers of interrupted deletes
// older than `leftover_age` are removed on the way and not listed.
[[nodiscard]] SysResult<std::vector<FolderEntry>> list_folder(const Handle& folder);

}  // namespace tg::mirror::sys
