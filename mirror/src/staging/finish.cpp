// Finishing the page's work on a shelf folder: taking contents into the stored files, the trash
// rule for read-only entries, marking files in sync, and putting staged entries back or
// cleaning them away.

#include "files/content.h"
#include "files/hashing.h"
#include "files/marking.h"
#include "staging/shelf_folder.h"
#include "staging/staged_names.h"
#include "staging/staging_list.h"
#include "sys/entry_ops.h"
#include "sys/paths.h"
#include "watch/names.h"

namespace tg::mirror::staging {
namespace {

using sys::DiskRefusal;
using sys::OpenMode;

// Linux has no sharing modes: a file some program holds open for writing is what a sharing
// violation would have refused.
sys::SysError in_use() {
  return sys::win32_error(sys::win32::sharing_violation);
}

// Removes a temporary file of the store by handle; best effort.
void drop(const std::string& path) {
  sys::SysResult<sys::Handle> handle = sys::open_for_staging(path);
  if (handle) (void)sys::delete_by_handle(*handle);
}

}  // namespace

Result<std::uint64_t> ShelfFolder::take_file(std::string_view file_id, std::string_view sha256) {
  sys::SysResult<sys::Handle> file = open_id(file_id, OpenMode::read_file);
  if (!file) return Error{"open: " + file.error().message()};
  if (sys::held_for_writing(*file)) return Error{"open: " + in_use().message()};
  return take_into_store(*file, sha256);
}

Result<std::uint64_t> ShelfFolder::take_staged(std::string_view name, std::string_view sha256) {
  const std::optional<StagedName> staged = parse_staged_name(name);
  if (!staged || staged->shelf_id != shelf_id_ || !sys::is_plain_name(name)) {
    return Error{"not this shelf's entry"};
  }
  sys::SysResult<sys::Handle> file =
      sys::open_entry(sys::join_path(staging_final_, name), OpenMode::read_file);
  if (!file) return Error{"open: " + file.error().message()};
  if (sys::held_for_writing(*file)) return Error{"open: " + in_use().message()};
  return take_into_store(*file, sha256);
}

Result<std::uint64_t> ShelfFolder::take_into_store(const sys::Handle& file,
                                                   std::string_view sha256) {
  if (!scan_files_) return Error{"files are not carried"};
  if (!reader_->always_present()) {
    sys::SysResult<sys::PlaceholderState> state = reader_->state(file);
    if (!state) return Error{"state: " + state.error().message()};
    if (!state->present) return Error{"not wholly on disk"};
  }
  sys::SysResult<std::string> path = sys::final_path(file);
  if (!path) return Error{"path: " + path.error().message()};
  sys::SysResult<sys::EntryStat> st = sys::stat_entry(file);
  if (!st) return Error{"size: " + st.error().message()};
  if (st->size > scan_files_->max_file_bytes) return Error{"past the size a file may be"};

  const std::string target = sys::join_path(scan_files_->store, sha256);
  if (sys::open_attributes(target)) {
    // Already stored: only check that these are the same contents. Nothing is written.
    sys::SysResult<files::ContentHash> hash = files::hash_open_file(file);
    if (!hash) return Error{"read: " + hash.error().message()};
    if (hash->identity != sha256) return Error{"changed"};
    return hash->size;
  }
  // The temporary name ends in ".part", which the store's listing leaves out and its opening
  // sweeps, so a take cut short leaves nothing that could pass for a stored file.
  const std::string part = target + "." + next_tag() + ".part";
  Result<std::uint64_t, files::CopyError> copied = files::copy_verified(*path, part, sha256);
  if (!copied) {
    if (!copied.error().changed) drop(part);
    return Error{copied.error().text};
  }
  sys::SysResult<sys::Handle> made = sys::open_for_staging(part);
  if (!made) return Error{"the store could not take it"};
  sys::SysResult<void> moved = sys::rename_by_handle(*made, target);
  if (!moved) {
    (void)sys::delete_by_handle(*made);
    // Another take stored the same contents meanwhile.
    if (sys::open_attributes(target)) return *copied;
    return Error{"the store could not take it"};
  }
  (void)sys::flush_folder(made->parent_fd());
  return *copied;
}

void ShelfFolder::settle(const std::vector<std::string>& lock,
                         const std::vector<std::string>& unlock) {
  const auto each = [&](const std::vector<std::string>& ids, bool on) {
    for (const std::string& id : ids) {
      if (id.size() != 32) continue;
      sys::SysResult<sys::Handle> entry = open_id(id, OpenMode::attributes);
      if (!entry) continue;
      sys::SysResult<std::string> path = sys::final_path(*entry);
      if (!path || !check_inside(*path)) continue;
      // Locked only inside the trash, unlocked only outside it (the trash folder counts as out).
      if (in_trash(*path) != on) continue;
      sys::set_read_only(*path, on);
    }
  };
  each(lock, true);
  each(unlock, false);
}

sys::ConfirmOutcome ShelfFolder::confirm(std::string_view file_id, std::string_view sha256) {
  if (!placeholders_on_) return sys::ConfirmOutcome::left;
  sys::SysResult<sys::Handle> entry = open_id(file_id, OpenMode::attributes);
  if (!entry) return sys::ConfirmOutcome::left;
  sys::SysResult<std::string> path = sys::final_path(*entry);
  if (!path) return sys::ConfirmOutcome::failed;
  if (!check_inside(*path)) return sys::ConfirmOutcome::left;
  if (watch::is_note_file_name(sys::split_path(*path).name)) {
    return files::pin_and_mark_in_sync(*path, file_id, sha256);
  }
  return files::update_placeholder(*path, sha256, file_id, &sys::decide_identity);
}

std::optional<DiskRefusal> ShelfFolder::restore_staged(std::string_view name, std::string_view to) {
  const std::optional<StagedName> staged = parse_staged_name(name);
  if (!staged || staged->shelf_id != shelf_id_ || !sys::is_plain_name(name)) {
    return DiskRefusal::outside;
  }
  if (!watch::is_shelf_folder_name(to) || watch::is_trash_name(to))
    return DiskRefusal::invalid_name;
  const std::string target = sys::join_path(folder_final_, to);
  sys::SysResult<sys::Handle> entry = sys::open_for_staging(sys::join_path(staging_final_, name));
  if (!entry) return sys::disk_refusal_of(entry.error());
  if (sys::held_for_writing(*entry)) return DiskRefusal::busy;
  const int staging_fd = entry->parent_fd();
  sys::UniqueFd staging_folder(dup(staging_fd));
  if (sys::SysResult<void> moved = sys::rename_by_handle(*entry, target); !moved) {
    return sys::disk_refusal_of(moved.error());
  }
  (void)sys::flush_folder(entry->parent_fd());
  if (staging_folder.valid()) (void)sys::flush_folder(staging_folder.get());
  sys::set_read_only(target, false);
  if (placeholders_on_) (void)maker_->convert(target, sys::PlaceholderMaker::Kind::note, {});
  return std::nullopt;
}

std::optional<DiskRefusal> ShelfFolder::clean_staged(std::string_view name, bool ingested) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      !sys::is_plain_name(name)) {
    return DiskRefusal::outside;
  }
  const std::string path = sys::join_path(staging_final_, name);
  if (const std::optional<std::string> temp_shelf = parse_temp_name(name)) {
    if (*temp_shelf != shelf_id_) return DiskRefusal::outside;
    sys::SysResult<sys::Handle> entry = sys::open_for_staging(path);
    if (!entry || sys::held_for_writing(*entry)) return DiskRefusal::busy;
    if (!sys::delete_by_handle(*entry)) return DiskRefusal::busy;
    return std::nullopt;
  }
  const std::optional<StagedName> staged = parse_staged_name(name);
  if (!staged || staged->shelf_id != shelf_id_) return DiskRefusal::outside;
  sys::SysResult<sys::Handle> entry = sys::open_for_staging(path);
  if (!entry) return sys::disk_refusal_of(entry.error());
  if (sys::held_for_writing(*entry)) return DiskRefusal::busy;
  if (!ingested) {
    // Contents that are not what the staged name promises are not deleted: they may be all
    // that is left of them.
    Step<Description> description = describe_staged(*entry, staged->digest, carried_, *reader_);
    if (!description) return description.error();
    if (!description->matches) return DiskRefusal::changed;
  }
  if (sys::SysResult<void> gone = sys::delete_by_handle(*entry); !gone) {
    return sys::disk_refusal_of(gone.error());
  }
  return std::nullopt;
}

}  // namespace tg::mirror::staging
