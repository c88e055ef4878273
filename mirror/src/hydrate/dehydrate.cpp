/*
 * Rereads the whole file before agreeing to the loss of its bytes, with the cheap tests placed
 * ahead of the hashing and failures of any kind counting as a refusal.
 */
#include "hydrate/dehydrate.h"

#include "files/hashing.h"
#include "hydrate/status.h"
#include "sys/handle.h"

namespace tg::mirror::hydrate {

bool may_dehydrate(std::string_view path, std::uint64_t file_id, std::string_view identity,
                   const StoreProbeFn& probe) {
  if (!is_identity(identity)) return false;
  sys::SysResult<sys::Handle> file = sys::open_entry(path, sys::OpenMode::read_file);
  if (!file) return false;
  if (static_cast<std::uint64_t>(file->inode()) != file_id) return false;
  sys::SysResult<sys::PlaceholderState> state = sys::cloud_placeholders().state(*file);
  if (!state || !state->placeholder || !state->present) return false;
  sys::SysResult<files::ContentHash> hashed = files::hash_open_file(*file);
  if (!hashed) return false;
  const std::optional<sys::OnDisk> on_disk = sys::OnDisk{hashed->size, hashed->identity};
  if (!sys::store_agrees(identity, on_disk, probe(identity))) return false;
  // Read after the hashing, so that a sync mark or identity that changed while the file was being
  // read still leads to a refusal.
  sys::SysResult<sys::PlaceholderInfo> info = sys::placeholder_info(*file);
  return info && info->in_sync == sys::in_sync_state && info->identity == identity;
}

}  // namespace tg::mirror::hydrate
