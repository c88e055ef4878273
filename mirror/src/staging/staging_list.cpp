/*
 * Works on a staging folder from the names of its entries, deciding by the parsed shelf id which
 * belong to the shelf in question. list_staging opens each of the shelf's staged files and hands
 * the open handle to describe_staged, whose answer fills the listed entry. rehome_staging starts
 * from the same kind of folder reading but renames entries through their handles. Nothing is kept
 * between calls, so a result reflects the folder as it was read during that call.
 */
#include "staging/staging_list.h"

#include <algorithm>

#include "base/utf8.h"
#include "files/content.h"
#include "files/hashing.h"
#include "staging/staged_names.h"
#include "sys/entry_ops.h"
#include "sys/file_io.h"
#include "sys/paths.h"
#include "sys/sha256.h"

namespace tg::mirror::staging {
namespace {

// Names the layer gives entries for a moment (a delete or a rename halfway): never listed.
bool is_private_name(std::string_view name) {
  return name.starts_with(".tg-");
}

// Open and listing failures both become nullopt, which both callers treat like a folder without
// entries.
std::optional<std::vector<sys::FolderEntry>> entries_of(std::string_view folder_path) {
  sys::SysResult<sys::Handle> folder = sys::open_entry(folder_path, sys::OpenMode::folder);
  if (!folder) return std::nullopt;
  sys::SysResult<std::vector<sys::FolderEntry>> entries = sys::list_folder(*folder);
  if (!entries) return std::nullopt;
  return std::move(entries).value();
}

}  // namespace

Step<Description> describe_staged(const sys::Handle& handle, std::string_view digest,
                                  const std::optional<CarriedFiles>& carried,
                                  const sys::PlaceholderReader& reader) {
  Description out;
  if (digest.size() == 64) {
    sys::SysResult<std::optional<files::ContentHash>> hash =
        files::hash_present_file(handle, reader);
    if (!hash) return sys::disk_refusal_of(hash.error());
    // A call that succeeds without yielding a hash gives an entry with no text and no match, and
    // list_staging still lists it.
    if (!*hash) return out;
    if ((*hash)->identity == digest) {
      out.text = files::content_reference((*hash)->identity, (*hash)->size);
      // A match is settled before the size is looked at. With a limit of 100 bytes, a matching
      // file of 101 still gets its reference, while one that differs is only marked large and
      // carries no text.
      out.matches = true;
    } else if (carried && (*hash)->size > carried->max_file_bytes) {
      out.large = true;
    } else {
      out.text = files::content_reference((*hash)->identity, (*hash)->size);
    }
    return out;
  }
  sys::SysResult<std::string> bytes = sys::read_all_from_start(handle);
  if (!bytes) return sys::disk_refusal_of(bytes.error());
  // The digest has to be taken before the bytes are moved into `text`. Bytes that are not UTF-8
  // can still match; they just leave `text` unset.
  out.matches = sys::short_digest(*bytes) == digest;
  if (is_valid_utf8(*bytes)) out.text = std::move(bytes).value();
  return out;
}

std::vector<StagingEntry> list_staging(const ShelfFolder& shelf) {
  std::vector<StagingEntry> listed;
  const std::optional<std::vector<sys::FolderEntry>> entries = entries_of(shelf.staging_final());
  if (!entries) return listed;
  for (const sys::FolderEntry& entry : *entries) {
    if (is_private_name(entry.name)) continue;
    const std::string name = utf8_lossy(entry.name);
    if (const std::optional<std::string> temp_shelf = parse_temp_name(name)) {
      if (*temp_shelf == shelf.shelf_id())
        listed.push_back(StagingEntry{StagingEntry::Kind::temp, name, {}, {}, {}, false, false});
      // Stands outside the test above so that another shelf's temporary entry is dropped here and
      // does not end up listed as foreign.
      continue;
    }
    if (const std::optional<StagedName> staged = parse_staged_name(name)) {
      if (staged->shelf_id != shelf.shelf_id()) continue;
      // Opened by the raw bytes of the entry's name; `name` went through the lossy conversion and
      // may no longer spell what is on disk.
      sys::SysResult<sys::Handle> handle =
          sys::open_for_staging(sys::join_path(shelf.staging_final(), entry.name));
      // One entry that cannot be opened for its contents or described is left out without failing
      // the whole listing.
      if (!handle || handle->path_only()) continue;
      Step<Description> description =
          describe_staged(*handle, staged->digest, shelf.carried(), shelf.reader());
      if (!description) continue;
      listed.push_back({StagingEntry::Kind::displaced, name, staged->note_id, staged->file_name,
                        std::move(description->text), description->matches, description->large});
      continue;
    }
    listed.push_back(StagingEntry{StagingEntry::Kind::foreign, name, {}, {}, {}, false, false});
  }
  std::sort(listed.begin(), listed.end(),
            [](const StagingEntry& a, const StagingEntry& b) { return a.name < b.name; });
  return listed;
}

Result<std::uint64_t> rehome_staging(std::string_view staging_path, std::string_view from,
                                     std::string_view to) {
  if (!is_shelf_id(from) || !is_shelf_id(to)) return Error{"not a shelf's name in staging"};
  if (from == to) return std::uint64_t{0};
  const std::string folder = sys::long_path(staging_path);
  const std::optional<std::vector<sys::FolderEntry>> entries = entries_of(folder);
  if (!entries) return std::uint64_t{0};
  std::uint64_t left = 0;
  for (const sys::FolderEntry& entry : *entries) {
    std::string renamed;
    if (const std::optional<std::string> temp_shelf = parse_temp_name(entry.name)) {
      if (*temp_shelf != from) continue;
      // The search starts behind the four characters of "tmp~", so it finds the separator after
      // the shelf id. For "tmp~ab1~x9" that is position 7, and moving to "cd2" gives "tmp~cd2~x9".
      const std::size_t second = entry.name.find('~', 4);
      renamed = "tmp~" + std::string(to) + entry.name.substr(second);
    } else if (const std::optional<StagedName> staged = parse_staged_name(entry.name)) {
      if (staged->shelf_id != from) continue;
      // Built anew from its fields, not spliced, because a longer shelf id may force the file name
      // to be shortened further.
      renamed = staged_name(to, staged->note_id, staged->digest, staged->tag, staged->file_name);
    } else {
      continue;
    }
    sys::SysResult<sys::Handle> handle = sys::open_for_staging(sys::join_path(folder, entry.name));
    // A failure is counted and the loop goes on. Entries already renamed carry the new id, so a
    // repeated call with the same ids only takes up those left behind.
    if (!handle || !sys::rename_by_handle(*handle, sys::join_path(folder, renamed))) ++left;
  }
  return left;
}

}  // namespace tg::mirror::staging
