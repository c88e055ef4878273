/*
 * Opens a shelf's folder beside its staging folder, then turns places and entry ids into paths and
 * handles. Opening refuses a staging folder that lies inside the shelf's folder or on another
 * device, and keeps the folder's handle and both final paths. The path checks compare text against
 * those final paths, so whatever is passed to them must be a final path too. Ids are opened
 * through the kept handle, with a shared map of last seen paths as a hint that a successful open
 * refreshes.
 */
#include "staging/shelf_folder.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "staging/staged_names.h"
#include "sys/entry_ops.h"
#include "sys/paths.h"
#include "watch/names.h"

namespace tg::mirror::staging {
namespace {

using sys::DiskRefusal;
using sys::OpenMode;

// At most this many remembered places; past it the map starts again (ids are then found by
// searching until the next scan fills it).
constexpr std::size_t id_paths_limit = 1'000'000;

// Without entropy, two draws in one process at the same clock tick still differ through `draws`,
// which moves on with each fallback.
std::uint64_t draw_tag() {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  // No entropy to be had: the process id and the clock still differ between opens.
  static std::atomic<std::uint64_t> draws{0};
  const auto now =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  value = now ^ (static_cast<std::uint64_t>(getpid()) << 32) ^ (draws.fetch_add(1) * 0x9E37u);
  // The shifts and the multiplication by an odd number can each be undone, so different inputs
  // stay different while their bits spread over the whole word.
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdull;
  value ^= value >> 33;
  return value;
}

// Folds only A to Z by adding 32 ('T', 84, becomes 't', 116) and compares other bytes exactly,
// whatever the locale. The callers below use it so that ".Trash" is treated like ".trash".
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Opens a folder of the layer for its attributes. A folder named through a link is the folder
// the link names, found once here: the handle then holds the folder whatever the link does.
Result<sys::Handle, sys::SysError> open_folder(const std::string& path) {
  sys::SysResult<std::string> resolved = sys::resolve_path(path);
  if (!resolved) return resolved.error();
  sys::SysResult<sys::Handle> folder = sys::open_entry(*resolved, OpenMode::attributes);
  if (!folder) return folder.error();
  sys::SysResult<sys::EntryStat> st = sys::stat_entry(*folder);
  if (!st) return st.error();
  // A plain file can be opened for its attributes as well, so the kind is checked here and
  // reported in the same form as a failed open.
  if (!st->is_folder) return sys::error_from_errno(ENOTDIR);
  return std::move(folder).value();
}

}  // namespace

// Nothing on disk is altered until the last check has passed: hiding staging and sweeping
// leftovers come after the final error return. An early return drops the half-filled object.
Result<std::shared_ptr<ShelfFolder>> ShelfFolder::open(std::string_view folder_path,
                                                       std::string_view staging_path,
                                                       std::string_view shelf_id,
                                                       bool placeholders_on,
                                                       const sys::PlaceholderMaker& maker,
                                                       const sys::PlaceholderReader& reader) {
  if (!is_shelf_id(shelf_id)) return Error{"not a shelf's id"};
  std::shared_ptr<ShelfFolder> shelf(new ShelfFolder());
  shelf->folder_path_ = sys::long_path(folder_path);
  shelf->staging_path_ = sys::long_path(staging_path);
  // Compares the paths as they were given, before anything is opened. The test runs again on the
  // final paths further down, since a link can hide the nesting from this one.
  if (sys::is_within(shelf->staging_path_, shelf->folder_path_)) {
    return Error{"staging is inside the shelf's folder"};
  }
  auto folder = open_folder(shelf->folder_path_);
  if (!folder) return Error{"shelf folder: " + folder.error().message()};
  sys::SysResult<sys::VolumeInfo> volume = sys::volume_info(*folder);
  if (!volume) return Error{"shelf volume: " + volume.error().message()};
  if (!volume->generation_ids) {
    return Error{"the shelf's folder is on " + volume->file_system +
                 ", which does not keep file ids"};
  }
  auto staging = open_folder(shelf->staging_path_);
  if (!staging) return Error{"staging folder: " + staging.error().message()};
  sys::SysResult<sys::VolumeInfo> staging_volume = sys::volume_info(*staging);
  if (!staging_volume) return Error{"staging volume: " + staging_volume.error().message()};
  if (staging->device() != folder->device()) {
    return Error{"staging is on another volume: a move into it would be a copy"};
  }
  // Both folders' own final paths, so that paths read from entries compare like with like when
  // the folders were named through a link.
  sys::SysResult<std::string> folder_final = sys::final_path(*folder);
  if (!folder_final) return Error{"shelf folder: " + folder_final.error().message()};
  sys::SysResult<std::string> staging_final = sys::final_path(*staging);
  if (!staging_final) return Error{"staging folder: " + staging_final.error().message()};
  if (sys::is_within(*staging_final, *folder_final)) {
    return Error{"staging is inside the shelf's folder"};
  }
  (void)sys::hide_as_system(shelf->staging_path_);
  // Deletes cut short by a crash leave private names behind; they go now.
  (void)sys::sweep_leftovers(*staging);
  (void)sys::sweep_leftovers(*folder);

  shelf->folder_final_ = std::move(folder_final).value();
  shelf->staging_final_ = std::move(staging_final).value();
  shelf->shelf_id_ = std::string(shelf_id);
  // Moved only now because the volume, path and sweep calls above still read the local handle. The
  // staging handle is not kept; later steps know staging by its path.
  shelf->folder_handle_ = std::move(folder).value();
  shelf->tag_ = draw_tag();
  shelf->placeholders_on_ = placeholders_on;
  shelf->maker_ = &maker;
  shelf->reader_ = &reader;
  return shelf;
}

// The store's path is copied into `scan_files_` before `carried` is moved away; in the other order
// the scan would get a moved-from string.
void ShelfFolder::carry_files(CarriedFiles carried) {
  scan_files_ = std::make_unique<files::CarriedFiles>();
  scan_files_->store = carried.store;
  scan_files_->max_file_bytes = carried.max_file_bytes;
  carried_ = std::move(carried);
}

// The set is built before the lock is taken, so readers do not wait for the sorting. Duplicates
// collapse, and an empty list clears the kept ids.
void ShelfFolder::keep(std::vector<std::string> ids) {
  std::set<std::string> kept(std::make_move_iterator(ids.begin()),
                             std::make_move_iterator(ids.end()));
  const std::lock_guard lock(kept_mutex_);
  kept_ = std::move(kept);
}

// Hands out a copy made under the lock, so a caller can walk it while `keep` replaces the
// original.
std::set<std::string> ShelfFolder::kept_ids() const {
  const std::lock_guard lock(kept_mutex_);
  return kept_;
}

// With tag 0x1f and count 10 the text is "000000000000001fa"; the fixed width of the first part
// shows where the counter starts. Relaxed order is enough, as callers need different counts and
// nothing else is passed between threads. At most 33 bytes are written, the closing zero included.
std::string ShelfFolder::next_tag() {
  const std::uint64_t count = counter_.fetch_add(1, std::memory_order_relaxed);
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%llx", static_cast<unsigned long long>(tag_),
                static_cast<unsigned long long>(count));
  return text;
}

// For a folder "/m/S", "/m/S/a/b.md" and "/m/S/.trash/b.md" pass, while "/m/S/.git/b.md" and
// "/m/S/a/.trash/b.md" do not. Repeated slashes are skipped and do not count as components.
bool ShelfFolder::check_inside(std::string_view final_path) const {
  if (!sys::is_within(final_path, folder_final_)) return false;
  if (sys::is_within(final_path, staging_final_)) return false;
  std::string_view rest = final_path.substr(folder_final_.size());
  bool first = true;
  while (!rest.empty()) {
    if (rest.front() == '/') {
      rest.remove_prefix(1);
      continue;
    }
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.front() == '.' && !(first && ascii_equal_ignoring_case(component, ".trash"))) {
      return false;
    }
    first = false;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  return true;
}

// For a folder "/m/S", "/m/S/.trash/a" answers true; "/m/S/.trash" and "/m/S/.trash/" answer
// false, as nothing is named below the trash.
bool ShelfFolder::in_trash(std::string_view final_path) const {
  if (!sys::is_within(final_path, folder_final_)) return false;
  std::string_view rest = final_path.substr(folder_final_.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;  // the trash folder itself, or nothing
  const std::string_view first = rest.substr(0, slash);
  std::string_view below = rest.substr(slash);
  while (!below.empty() && below.front() == '/') below.remove_prefix(1);
  return ascii_equal_ignoring_case(first, ".trash") && !below.empty();
}

// The parent is "@root", "@trash" or an entry id, tried in that order. The answer is only a joined
// path: whether something already lies there is left to the caller.
Step<std::string> ShelfFolder::resolve_place(const Place& place, bool make_trash) {
  if (!watch::is_shelf_folder_name(place.name)) return DiskRefusal::invalid_name;
  if (place.parent == "@root") {
    // The trash folder cannot be named as an ordinary entry of the root; its contents are reached
    // with the parent "@trash".
    if (ascii_equal_ignoring_case(place.name, ".trash")) return DiskRefusal::invalid_name;
    return sys::join_path(folder_final_, place.name);
  }
  if (place.parent == "@trash") {
    const std::string trash = sys::join_path(folder_final_, ".trash");
    sys::SysResult<sys::Handle> there = sys::open_attributes(trash);
    if (!there) {
      if (!there.error().is(sys::win32::file_not_found)) return sys::disk_refusal_of(there.error());
      if (!make_trash) return DiskRefusal::no_parent;
      sys::SysResult<void> made = sys::make_directory(trash);
      // Another thread may make the folder between the failed open and this call, so finding it
      // already there counts as success.
      if (!made && !made.error().is(sys::win32::already_exists)) {
        return sys::disk_refusal_of(made.error());
      }
      (void)sys::flush_folder(folder_handle_.fd());
      if (placeholders_on_) {
        (void)maker_->convert(trash, sys::PlaceholderMaker::Kind::folder, {});
      }
    } else if (!sys::stat_entry(*there)->is_folder) {
      return DiskRefusal::exists;
    }
    return sys::join_path(trash, place.name);
  }
  // Text that is not an id is refused before any disk access, with the same word as a parent that
  // is gone.
  if (!sys::EntryId::parse(place.parent)) return DiskRefusal::no_parent;
  sys::SysResult<sys::Handle> parent = open_id(place.parent, OpenMode::attributes);
  if (!parent) {
    if (parent.error().is(sys::win32::file_not_found) ||
        parent.error().is(sys::win32::path_not_found)) {
      return DiskRefusal::no_parent;
    }
    return sys::disk_refusal_of(parent.error());
  }
  sys::SysResult<std::string> base = sys::final_path(*parent);
  if (!base) return sys::disk_refusal_of(base.error());
  // An id does not say where its folder lies now: it may have been moved out of the shelf or into
  // a dot-named folder. The check therefore uses the path just read from the open handle.
  if (!check_inside(*base)) return DiskRefusal::outside;
  return sys::join_path(*base, place.name);
}

// The remembered path is copied out under the lock and used after its release, so another thread
// may change the map meanwhile; the path serves as a hint. A failed open leaves the old hint in
// place.
sys::SysResult<sys::Handle> ShelfFolder::open_id(std::string_view id, sys::OpenMode mode) {
  std::string remembered;
  {
    const std::lock_guard lock(ids_mutex_);
    if (const auto found = id_paths_.find(std::string(id)); found != id_paths_.end()) {
      remembered = found->second;
    }
  }
  sys::SysResult<sys::Handle> opened = sys::open_by_id(folder_handle_, id, mode, remembered);
  if (opened) {
    // A path that cannot be read does not fail the open: the handle is still returned and the map
    // stays as it was.
    if (sys::SysResult<std::string> path = sys::final_path(*opened); path) {
      remember(std::string(id), *path);
    }
  }
  return opened;
}

void ShelfFolder::remember(const std::string& id, const std::string& path) {
  const std::lock_guard lock(ids_mutex_);
  if (path.empty()) {
    id_paths_.erase(id);
    return;
  }
  // Checked before the insert, so this insert cannot take the map past the limit. At the limit,
  // refreshing an id already present clears the map too.
  if (id_paths_.size() >= id_paths_limit) id_paths_.clear();
  id_paths_[id] = path;
}

}  // namespace tg::mirror::staging
