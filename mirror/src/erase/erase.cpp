/*
 * Removes a shelf's folder from disk, and can tell beforehand what that would involve. The erase
 * deletes owned files whose contents still match, then those remaining items that are both too big
 * for the Trash and agreed to in `for_good`, and last removes the folder if it is empty or
 * recycles it whole. The plan deletes nothing but uses the same measurement and the same choice of
 * too-big items, so its paths can be passed back as `for_good`. An item is the topmost entry that
 * is not owned, together with everything below it.
 */
#include "erase/erase.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "erase/trash.h"
#include "files/hashing.h"
#include "sys/entry_ops.h"
#include "sys/handle.h"
#include "sys/win_error.h"
#include "watch/names.h"

namespace tg::mirror::erase {
namespace {

using sys::Handle;

constexpr std::uint64_t allocation_unit = 4096;
constexpr std::string_view too_deep = "the folder is nested too deeply to be erased";
constexpr std::string_view not_shelf = "not a shelf's folder";

// The running state of one measurement.
struct Tally {
  // Borrowed from the caller of measure, so it must outlive the walk.
  const Owned* owned = nullptr;
  bool owned_files_leave = false;  // owned files are not items (they would be deleted)
  std::vector<std::string> hidden;
  std::uint64_t more_hidden = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<RecycleItem> items;
};

std::string joined(std::string_view prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
}

// Callers take a missing id as "not owned", so an entry that cannot be identified is kept as an
// item and is not deleted as the mirror's own.
std::optional<std::string> id_of(const Handle& handle) {
  auto id = sys::file_id_text(handle);
  if (!id) return std::nullopt;
  return std::move(id->id);
}

void note_hidden(Tally& tally, const std::string& path) {
  if (tally.hidden.size() < max_hidden_listed) {
    tally.hidden.push_back(path);
  } else {
    tally.more_hidden += 1;
  }
}

// Sizes are rounded up to whole allocation units: 5000 bytes count as 8192 allocated, 4096 as
// 4096, and an empty file as 0.
void count_file(Tally& tally, std::size_t item, std::uint64_t size) {
  tally.files += 1;
  tally.bytes += size;
  tally.items[item].bytes += size;
  tally.items[item].allocated += (size + allocation_unit - 1) / allocation_unit * allocation_unit;
}

// Without `item` the walk is in the shelf's folder, its trash folder or an owned folder, and each
// entry is walked into, counted as leaving or made a new item. With `item` set, everything found
// adds to that one item. `at_shelf` holds for the outermost call only, so a trash name deeper down
// is an ordinary hidden entry. Any failure ends the whole measurement, so a partial total is not
// mistaken for a full one.
Result<void> measure_folder(Tally& tally, const Handle& folder, const std::string& prefix,
                            bool at_shelf, std::optional<std::size_t> item, bool under_hidden,
                            int depth) {
  if (depth > max_depth) return Error{std::string(too_deep)};
  auto entries = sys::list_folder(folder);
  if (!entries) {
    return Error{(prefix.empty() ? std::string("the folder") : prefix) + ": " +
                 entries.error().message()};
  }
  for (const sys::FolderEntry& entry : *entries) {
    const std::string path = joined(prefix, entry.name);
    if (item && !(entry.is_folder && !entry.is_link)) {
      // Inside an item only sizes count: one stat at the folder's handle, nothing opened.
      struct stat st {};
      if (fstatat(folder.fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error{path + ": " + sys::error_from_errno(errno).message()};
      }
      // An entry listed as something else that has become a folder since falls through to the walk
      // below. Links and other special files count as files of 0 bytes.
      if (!S_ISDIR(st.st_mode)) {
        const bool hidden = entry.name.front() == '.';
        if (hidden && !under_hidden) note_hidden(tally, path);
        count_file(tally, *item, S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0);
        continue;
      }
    }
    auto handle = sys::open_entry_at(folder, entry.name, sys::OpenMode::attributes);
    if (!handle) return Error{path + ": " + handle.error().message()};
    auto stat = sys::stat_entry(*handle);
    if (!stat) return Error{path + ": " + stat.error().message()};
    const bool real_folder = stat->is_folder && !stat->is_link;
    const bool trash = at_shelf && real_folder && watch::is_trash_name(entry.name);
    const bool hidden = entry.name.front() == '.' && !trash;
    // Only the topmost hidden entry is noted; what lies beneath it is covered by `under_hidden`.
    if (hidden && !under_hidden) note_hidden(tally, path);
    std::optional<std::size_t> inside = item;
    if (!inside) {
      // A hidden folder becomes an item even if its id is owned, which agrees with
      // delete_owned_for_good skipping it. The trash folder is known by its name and needs no id.
      if (real_folder && !hidden) {
        const auto id = trash ? std::nullopt : id_of(*handle);
        if (trash || (id && tally.owned->dirs.contains(*id))) {
          auto walked = measure_folder(tally, *handle, path, false, std::nullopt, false, depth + 1);
          if (!walked) return walked;
          continue;
        }
      } else if (!real_folder && !hidden && !stat->is_link && tally.owned_files_leave) {
        // The id alone decides here; contents are first compared when the erase runs. Such a file
        // adds to the totals but belongs to no item, since it would not take room in the Trash.
        const auto id = id_of(*handle);
        if (id && tally.owned->files.contains(*id)) {
          tally.files += 1;
          tally.bytes += stat->size;
          continue;
        }
      }
      tally.items.push_back(RecycleItem{path, 0, 0});
      inside = tally.items.size() - 1;
    }
    if (real_folder) {
      auto walked =
          measure_folder(tally, *handle, path, false, inside, under_hidden || hidden, depth + 1);
      if (!walked) return walked;
    } else {
      count_file(tally, *inside, stat->size);
    }
  }
  return {};
}

// The plan passes true for `owned_files_leave`, as owned files are still in place. After the owned
// deletion the erase passes false: an owned file still there was not deleted, so it counts as an
// item like the user's own files.
Result<Tally> measure(const Handle& folder, const Owned& owned, bool owned_files_leave) {
  Tally tally;
  tally.owned = &owned;
  tally.owned_files_leave = owned_files_leave;
  auto walked = measure_folder(tally, folder, {}, true, std::nullopt, false, 0);
  if (!walked) return Error{walked.error()};
  return tally;
}

// Whether the owned file behind the attributes handle `file` still holds what the service holds
// (`identity`). Bytes on disk are read and hashed (through a second, reading open of the same
// inode); a placeholder whose bytes are absent holds its record's identity while its stamp
// holds: one written to since (its size or last write left the stamp) is a person's edit.
bool owned_file_matches(const Handle& file, const Handle& folder, const std::string& identity,
                        const sys::PlaceholderReader& placeholders) {
  auto stat = sys::stat_entry(file);
  if (!stat || !stat->is_file || stat->is_link) return false;
  if (stat->placeholder && !stat->present) {
    if (!stat->in_sync) return false;
    auto held = files::hash_present_file(file, placeholders);
    return held && *held && (*held)->identity == identity;
  }
  // The name may lead to another file by now. Only if device and inode both agree does the hash
  // speak for the file that would be deleted.
  auto reading = sys::open_entry_at(folder, file.name(), sys::OpenMode::read_contents);
  if (!reading || reading->device() != file.device() || reading->inode() != file.inode()) {
    return false;
  }
  // A file some program is writing is not ours to judge now: it goes to the Trash.
  if (sys::held_for_writing(*reading)) return false;
  // A failed read, an absent hash and a different identity all give false, so doubt keeps the
  // file.
  auto hash = files::hash_present_file(*reading, placeholders);
  return hash && *hash && (*hash)->identity == identity;
}

// Deletes the owned files whose contents are still those the service holds, walking owned
// folders and the shelf's `.trash` and removing each once it is empty.
Result<void> delete_owned_for_good(const Handle& folder, const std::string& shown, bool at_shelf,
                                   const Owned& owned, std::uint64_t& deleted,
                                   const sys::PlaceholderReader& placeholders, int depth) {
  if (depth > max_depth) return Error{std::string(too_deep)};
  auto entries = sys::list_folder(folder);
  if (!entries) return Error{shown + ": " + entries.error().message()};
  for (const sys::FolderEntry& entry : *entries) {
    const bool trash =
        at_shelf && entry.is_folder && !entry.is_link && watch::is_trash_name(entry.name);
    if ((entry.name.front() == '.' && !trash) || entry.is_link) continue;
    if (entry.is_folder) {
      auto handle = sys::open_entry_at(folder, entry.name, sys::OpenMode::folder);
      // A folder or file that cannot be opened is left where it is and is no error; it stays
      // behind for the later steps. A folder that cannot be listed, or one nested too deeply, does
      // end the erase, and files deleted before that stay deleted.
      if (!handle) continue;
      const auto id = trash ? std::nullopt : id_of(*handle);
      if (!trash && !(id && owned.dirs.contains(*id))) continue;
      auto walked = delete_owned_for_good(*handle, joined(shown, entry.name), false, owned, deleted,
                                          placeholders, depth + 1);
      if (!walked) return walked;
      (void)sys::delete_by_handle(*handle);  // only an emptied folder goes
      continue;
    }
    // Opened for its attributes and identity only: a placeholder whose bytes are absent denies
    // reading, and a desktop user could not open it to read (it would go to the Trash as an
    // unreadable husk of the note it stood for).
    auto handle = sys::open_entry_at(folder, entry.name, sys::OpenMode::attributes);
    if (!handle) continue;
    const auto id = id_of(*handle);
    if (!id) continue;
    const auto digest = owned.files.find(*id);
    if (digest == owned.files.end()) continue;
    if (owned_file_matches(*handle, folder, digest->second, placeholders) &&
        sys::delete_by_handle(*handle)) {
      deleted += 1;
    }
  }
  return {};
}

// Deletes children before their folder, since a folder must be empty to go. A link to a folder is
// not entered. Nothing is compared with the owned contents here, so the caller must already have
// the user's agreement for this path. The first failure stops it, with earlier deletions done.
Result<void> delete_entry_for_good(const Handle& parent, const std::string& name, int depth) {
  if (depth > max_depth) return Error{std::string(too_deep)};
  auto handle = sys::open_entry_at(parent, name, sys::OpenMode::attributes);
  if (!handle) return Error{handle.error().message()};
  auto stat = sys::stat_entry(*handle);
  if (!stat) return Error{stat.error().message()};
  if (stat->is_folder && !stat->is_link) {
    auto entries = sys::list_folder(*handle);
    if (!entries) return Error{entries.error().message()};
    for (const sys::FolderEntry& entry : *entries) {
      auto gone = delete_entry_for_good(*handle, entry.name, depth + 1);
      if (!gone) return gone;
    }
  }
  auto gone = sys::delete_by_handle(*handle);
  if (!gone) return Error{gone.error().message()};
  return {};
}

// Deletes the entry at `relative` ("/"-joined) below `folder`, walking down by handles.
Result<void> delete_path_for_good(const Handle& folder, std::string_view relative) {
  // Keeps the current folder open while `at` points to it. The next folder is opened before this
  // one is replaced: for "a/b/c" the walk opens "a", then "b" within it, and deletes "c" there.
  std::optional<Handle> below;
  const Handle* at = &folder;
  while (true) {
    const std::size_t slash = relative.find('/');
    if (slash == std::string_view::npos)
      return delete_entry_for_good(*at, std::string(relative), 0);
    auto next = sys::open_entry_at(*at, relative.substr(0, slash), sys::OpenMode::folder);
    if (!next) return Error{next.error().message()};
    below = std::move(*next);
    at = &*below;
    relative.remove_prefix(slash + 1);
  }
}

Result<bool> is_folder_empty(const Handle& folder) {
  auto entries = sys::list_folder(folder);
  if (!entries) return Error{entries.error().message()};
  return entries->empty();
}

}  // namespace

// Takes the largest items out until the rest fits. With 32768, 16384 and 8192 bytes allocated and
// a capacity of 30000, the sum 57344 is too much; taking out the first leaves 24576, which fits,
// so only that one is picked. Equal sizes are ordered by path, so the order of listing does not
// change the choice. An unknown capacity picks nothing.
std::vector<TooBig> pick_too_big(std::vector<RecycleItem> items,
                                 std::optional<std::uint64_t> capacity) {
  std::vector<TooBig> out;
  if (!capacity) return out;
  std::stable_sort(items.begin(), items.end(), [](const RecycleItem& a, const RecycleItem& b) {
    if (a.allocated != b.allocated) return a.allocated > b.allocated;
    return a.path < b.path;
  });
  std::uint64_t remaining = 0;
  for (const RecycleItem& item : items) remaining += item.allocated;
  for (const RecycleItem& item : items) {
    // At capacity 0 every item is picked, even one with nothing allocated, which the comparison
    // alone would let through as 0 <= 0.
    if (*capacity != 0 && remaining <= *capacity) break;
    out.push_back(TooBig{item.path, item.bytes});
    remaining -= item.allocated;
  }
  return out;
}

Result<ErasePlan> erase_plan(const std::string& folder, const Owned& owned,
                             std::optional<std::uint64_t> capacity) {
  ErasePlan plan;
  auto handle = sys::open_entry(folder, sys::OpenMode::folder);
  if (!handle) return plan;  // nothing there to erase
  auto tally = measure(*handle, owned, true);
  if (!tally) return Error{tally.error()};
  // The cap on listed paths was applied in walking order, so this sorts the ones found first, not
  // the first by name.
  std::sort(tally->hidden.begin(), tally->hidden.end());
  plan.files = tally->files;
  plan.bytes = tally->bytes;
  plan.hidden = std::move(tally->hidden);
  plan.more_hidden = tally->more_hidden;
  // Read before the next line moves the items away.
  plan.only = tally->items.size();
  plan.too_big = pick_too_big(std::move(tally->items), capacity);
  return plan;
}

Result<EraseOutcome> erase_shelf_folder(const std::string& folder, const Owned& owned,
                                        const std::vector<std::string>& for_good,
                                        std::optional<std::uint64_t> capacity,
                                        const sys::PlaceholderReader& placeholders) {
  EraseOutcome outcome;
  auto handle = sys::open_entry(folder, sys::OpenMode::attributes);
  if (!handle) {
    const sys::SysError& error = handle.error();
    // A folder already gone is a success with nothing done; any other failure to open is reported.
    if (error.is(sys::win32::file_not_found) || error.is(sys::win32::path_not_found)) {
      return outcome;
    }
    return Error{error.message()};
  }
  auto stat = sys::stat_entry(*handle);
  if (!stat) return Error{stat.error().message()};
  if (!stat->is_folder || stat->is_link) return Error{std::string(not_shelf)};

  auto owned_gone =
      delete_owned_for_good(*handle, folder, true, owned, outcome.deleted, placeholders, 0);
  if (!owned_gone) return Error{owned_gone.error()};

  auto empty = is_folder_empty(*handle);
  if (!empty) return Error{empty.error()};
  if (!*empty && !for_good.empty()) {
    // What the mirror could prove is gone; what is left of it is the user's now.
    auto tally = measure(*handle, owned, false);
    if (!tally) return Error{tally.error()};
    // The choice is made afresh from what is on disk now. An agreed item that now fits is left for
    // the Trash, and a too-big item nobody agreed to is not deleted here.
    for (const TooBig& item : pick_too_big(std::move(tally->items), capacity)) {
      if (std::find(for_good.begin(), for_good.end(), item.path) == for_good.end()) continue;
      auto gone = delete_path_for_good(*handle, item.path);
      if (!gone) return Error{item.path + ": " + gone.error()};
      outcome.deleted_for_good += 1;
    }
  }

  // Asked again because the deletions above may have emptied the folder; an empty one is removed
  // directly and not recycled.
  empty = is_folder_empty(*handle);
  if (!empty) return Error{empty.error()};
  if (*empty) {
    auto removed = sys::delete_by_handle(*handle);
    if (!removed) return Error{"the folder: " + removed.error().message()};
    return outcome;
  }
  // A failed measurement does not stop the recycling; the size is then passed as 0.
  auto left = measure(*handle, owned, false);
  auto recycled = recycle_folder(*handle, folder, left ? left->bytes : 0);
  if (!recycled) return Error{recycled.error()};
  outcome.recycled = true;
  return outcome;
}

}  // namespace tg::mirror::erase
