/*
 * Gives a scanned file its content reference while reading as few bytes as it can.
 * hash_scanned_file tries the cache, then a placeholder's recorded identity, and hashes the file
 * itself when its bytes are present. A result enters the cache only if it is settled, and a later
 * lookup must match the size and both times. The mutex guards the map alone, so hashing runs
 * outside it.
 */
#include "files/hash_cache.h"

#include <algorithm>
#include <chrono>

#include "files/content.h"
#include "files/hashing.h"
#include "sys/file_io.h"

namespace tg::mirror::files {
namespace {

bool same_listing(const ListedFile& a, const ListedFile& b) {
  return a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

ListedFile listing_of(const sys::EntryStat& st) {
  // Times before 1970 become 0 here and in hash_scanned_file, so both sides of a comparison are
  // clamped alike and such a file can still match.
  return ListedFile{st.size, std::max<std::int64_t>(st.modified_ns, 0),
                    std::max<std::int64_t>(st.changed_ns, 0)};
}

// Hashes the file at `path` as `hash_file_at_path` does, and reads its listing again through
// the same descriptor once the bytes are read, so a change made while hashing is seen.
struct HashedFile {
  ContentHash hash;
  ListedFile after;
};
std::optional<HashedFile> hash_and_restat(std::string_view path) {
  sys::SysResult<sys::Handle> file = sys::open_when_free(path);
  if (!file) return std::nullopt;
  sys::SysResult<ContentHash> hash = hash_open_file(*file);
  if (!hash) return std::nullopt;
  sys::SysResult<sys::EntryStat> st = sys::stat_entry(*file);
  if (!st) return std::nullopt;
  return HashedFile{std::move(hash).value(), listing_of(*st)};
}

}  // namespace

std::int64_t HashCache::wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> HashCache::find(std::string_view file_id,
                                           const ListedFile& listed) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::string(file_id));
  // A stale entry is left in place; the next store for the same id replaces it.
  if (found == entries_.end() || !same_listing(found->second.listed, listed)) return std::nullopt;
  return found->second.identity;
}

void HashCache::store(std::string_view file_id, const ListedFile& listed, std::string identity) {
  const std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(file_id), Entry{listed, std::move(identity)});
}

std::size_t HashCache::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<std::string> hash_scanned_file(CarriedFiles& carried, std::string_view file_id,
                                             std::string_view path, const ListedFile& listed_in,
                                             const sys::PlaceholderReader& placeholders) {
  if (listed_in.size > carried.max_file_bytes) return std::nullopt;
  ListedFile listed = listed_in;
  listed.modified_ns = std::max<std::int64_t>(listed.modified_ns, 0);
  listed.changed_ns = std::max<std::int64_t>(listed.changed_ns, 0);
  if (std::optional<std::string> identity = carried.hashes.find(file_id, listed)) {
    // The listed size can be used here because an entry is stored only when the hashed size
    // equalled the listed one.
    return content_reference(*identity, listed.size);
  }

  sys::PlaceholderState state;
  if (!placeholders.always_present()) {
    // Asked through a handle that reads nothing: opening a placeholder to read would fetch it.
    sys::SysResult<sys::Handle> entry = sys::open_attributes(path);
    if (!entry) return std::nullopt;
    sys::SysResult<sys::PlaceholderState> read = placeholders.state(*entry);
    if (!read) return std::nullopt;
    state = std::move(read).value();
  }

  ContentHash found;
  bool settled = false;
  if (state.present) {
    std::optional<HashedFile> hashed = hash_and_restat(path);
    if (!hashed) return std::nullopt;
    found = std::move(hashed->hash);
    const std::int64_t last_touch = std::max(hashed->after.modified_ns, hashed->after.changed_ns);
    // Both times count, so a change of metadata also restarts the wait. A file last touched at
    // 10.0 s and checked at 11.5 s is not cached, as 1.5 s is under settle_ns; at 12.0 s it is.
    settled =
        same_listing(hashed->after, listed) && carried.hashes.now_ns() - last_touch >= settle_ns;
  } else {
    // Without the bytes on disk the identity is all there is to go on, so one that is malformed
    // yields nothing.
    if (!is_content_identity(state.identity)) return std::nullopt;
    found = ContentHash{state.size, state.identity};
    // The placeholder's identity names its bytes whenever it was written.
    settled = true;
  }
  if (found.size != listed.size) return std::nullopt;  // it changed while it was hashed
  // Built before the store below, which moves the identity away. An unsettled file still gets its
  // reference; it will just be hashed again next time.
  std::string reference = content_reference(found.identity, found.size);
  if (settled) carried.hashes.store(file_id, listed, std::move(found.identity));
  return reference;
}

}  // namespace tg::mirror::files
