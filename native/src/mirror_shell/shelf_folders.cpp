/*
 * Makes, renames and opens shelf folders beneath a given root, with the name and file system
 * checks that come before. Making a shelf checks its name, then the root's file system, and
 * creates folders after both have passed. Renaming is refused while the state lists the old name
 * as open. Opening first makes the shelf's folder, `.staging` and the store, then opens the
 * ShelfFolder and puts it into the state, where later commands find it.
 */
#include "mirror_shell/shelf_folders.h"

#include <system_error>

#include "files/marking.h"
#include "staging/shelf_folder.h"
#include "sys/entry_ops.h"
#include "sys/handle.h"
#include "watch/names.h"
#include "watch/shelf_rename.h"

namespace tg::mirror_shell {
namespace {

namespace fs = std::filesystem;

// An entry counts as existing when its attributes can be opened, so any failure, a denied one
// included, reads as absent. make_all copes with that by accepting already_exists from the attempt
// to create.
bool entry_exists(const fs::path& path) {
  return mirror::sys::open_attributes(path.string()).ok();
}

// Makes `folder` and the folders above it. Through the layer's own calls, so that below a
// connected root the folders are made under the mount, never through it.
Result<void> make_all(const fs::path& folder, const std::string& context) {
  fs::path made;
  // Goes from the top down, since a folder needs its parent first: "/a/b/" is tried as "/", "/a"
  // and "/a/b". The trailing slash yields an empty last part, which is skipped.
  for (const fs::path& part : folder.lexically_normal()) {
    if (part.empty()) continue;
    made /= part;
    if (entry_exists(made)) continue;
    mirror::sys::SysResult<void> done = mirror::sys::make_directory(made.string());
    // Another thread or program may make the folder between the look above and this call; that is
    // as good as having made it here.
    if (!done && !done.error().is(mirror::sys::win32::already_exists)) {
      return Error{context + done.error().message()};
    }
  }
  return {};
}

}  // namespace

// The mirror root may only be made where ids are kept: the nearest folder that exists must be
// on a file system that keeps inode generations. (The placeholder layer adds its own checks.)
Result<void> check_mirror_folder(const fs::path& root) {
  // A bare name such as "mirror" has no parent path, while "/" is its own parent; both are
  // refused.
  if (!root.has_parent_path() || root.parent_path() == root) {
    return Error{"the mirror's folder has no parent folder"};
  }
  fs::path existing = root;
  // Climbs to the nearest entry that can be opened: with just "/a" present, "/a/b/c" becomes
  // "/a/b" and then "/a". The comparison with the parent ends the climb at "/", which would
  // otherwise repeat without end.
  while (!entry_exists(existing) && existing.has_parent_path() && existing.parent_path() != existing) {
    existing = existing.parent_path();
  }
  mirror::sys::SysResult<mirror::sys::Handle> folder =
      mirror::sys::open_attributes(existing.string());
  if (!folder) return Error{"making the folder: " + folder.error().message()};
  mirror::sys::SysResult<mirror::sys::VolumeInfo> volume = mirror::sys::volume_info(*folder);
  if (!volume) return Error{"making the folder: " + volume.error().message()};
  if (!volume->generation_ids) {
    return Error{"the mirror's folder is on " + volume->file_system +
                 ", which does not keep file ids"};
  }
  return {};
}

Result<fs::path> check_shelf_folder(const fs::path& root, std::string_view name) {
  // The leading dot is refused on top of the name rule, which keeps `.staging`, a neighbour of the
  // shelf folders under the root, from being taken for a shelf.
  if (!mirror::watch::is_shelf_folder_name(name) || name.starts_with('.')) {
    return Error{"not a shelf's folder"};
  }
  return root / std::string(name);
}

Result<bool> make_shelf_folder(const fs::path& root, std::string_view shelf) {
  Result<fs::path> folder = check_shelf_folder(root, shelf);
  if (!folder) return Error{folder.error()};
  if (Result<void> checked = check_mirror_folder(root); !checked) return Error{checked.error()};
  if (Result<void> made = make_all(root, "making the folder: "); !made) return Error{made.error()};
  mirror::sys::SysResult<void> made = mirror::sys::make_directory(folder->string());
  if (made) return true;
  // Either code means that the name is taken, which is the answer false and not an error.
  if (made.error().is(mirror::sys::win32::already_exists) ||
      made.error().is(mirror::sys::win32::file_exists)) {
    return false;
  }
  return Error{"shelf folder: " + made.error().message()};
}

Result<bool> rename_open_aware(const MirrorState& state, const fs::path& root,
                               std::string_view from, std::string_view to) {
  // An open ShelfFolder was given its path when it was opened, so the folder must not be moved
  // while it is in use.
  if (state.is_open(from)) return Error{"shelf folder " + std::string(from) + " is open"};
  if (!check_shelf_folder(root, from) || !check_shelf_folder(root, to)) {
    return Error{"not a shelf's folder"};
  }
  return mirror::watch::rename_shelf_folder(root.string(), from, to);
}

Result<void> open_shelf_folder(MirrorState& state, const fs::path& root, const fs::path& store,
                               std::string_view shelf, std::string_view shelf_id,
                               std::optional<std::uint64_t> max_file_bytes) {
  if (!mirror::watch::is_shelf_folder_name(shelf)) return Error{"not a folder name"};
  const fs::path folder = root / std::string(shelf);
  const fs::path staging = root / ".staging";
  if (Result<void> made = make_all(folder, "shelf folder: "); !made) return made;
  if (Result<void> made = make_all(staging, "staging: "); !made) return made;
  if (Result<void> made = make_all(store, "file store: "); !made) return made;
  // Placeholders only while the filter's mount stands over the root: without it nothing would
  // fetch their bytes for another program.
  const bool mounted = state.is_mounted();
  // `mounted` was read once and serves twice here, so the flag and the placeholder maker agree
  // even if the mount changes in between.
  auto opened = mirror::staging::ShelfFolder::open(
      folder.string(), staging.string(), shelf_id, mounted,
      mounted ? mirror::files::cloud_placeholder_maker() : mirror::sys::no_placeholders());
  if (!opened) return Error{opened.error()};
  // Set before put_shelf, so whoever finds the folder in the state finds it with its limit. The
  // test is for presence, not value: a limit of 0 is passed on too.
  if (max_file_bytes) (*opened)->carry_files({store.string(), *max_file_bytes});
  state.put_shelf(std::string(shelf), std::move(opened).value());
  return {};
}

}  // namespace tg::mirror_shell
