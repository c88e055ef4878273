/*
 * Answers what the mirror asks about placeholder files: it reads the cloudfiles record behind an
 * open handle and turns it into the mirror's own state, decisions and Win32 errors. State queries
 * and the scan's pending test both run through `state_and_pending`, which makes one `fstat` and
 * hands that result to `info_of` for the record. The marking decisions and `store_agrees` do no
 * I/O; they judge values the caller has already gathered. The only mutable state shared between
 * threads is `g_by_name`, which remembers whether reading attributes by folder and name is worth
 * trying.
 */
#include "sys/cloud_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "cloudfiles/placeholder.h"
#include "sys/anchor.h"
#include "sys/calls.h"

namespace tg::mirror::sys {
namespace {

class CloudPlaceholders final : public PlaceholderReader {
 public:
  SysResult<PlaceholderState> state(const Handle& file) const override {
    return placeholder_state(file);
  }
};

}  // namespace

SysError error_of(const cloudfiles::CfError& error) noexcept {
  switch (error.cond) {
    case cloudfiles::Cond::not_a_placeholder:
      return win32_error(win32::not_a_cloud_file);
    case cloudfiles::Cond::already_connected:
      return win32_error(win32::cloud_file_already_connected);
    case cloudfiles::Cond::identity_too_long:
      return win32_error(win32::invalid_parameter);
    // The one condition without a fixed Windows code; its errno is translated below.
    case cloudfiles::Cond::os:
      break;
  }
  return error_from_errno(error.os_errno);
}

SysResult<PlaceholderInfo> placeholder_info(const Handle& entry) {
  cloudfiles::CfResult<cloudfiles::Info> info = cloudfiles::placeholder_info(entry.fd());
  if (!info) return error_of(info.error());
  PlaceholderInfo out;
  out.identity = info->identity;
  out.on_disk = static_cast<std::int64_t>(info->on_disk);
  out.pin = static_cast<std::uint32_t>(info->pin);
  out.in_sync = info->in_sync ? in_sync_state : 0;
  return out;
}

SysResult<PlaceholderState> placeholder_state(const Handle& entry) {
  // The note flag affects only `pending`, which is dropped here, so false serves for every file.
  SysResult<StateAndPending> both = state_and_pending(entry, false);
  if (!both) return both.error();
  return std::move(both->state);
}

namespace {

// Cleared once a kernel answers that it cannot list attributes by name.
std::atomic<bool> g_by_name{true};

// The entry's placeholder information for the `st` just made of its descriptor. An attributes
// handle is an O_PATH descriptor, whose attributes are listed only through its /proc name (a
// path walk of its own); the folder and name the handle keeps reach the same inode in one call.
cloudfiles::CfResult<cloudfiles::Info> info_of(const Handle& entry, const struct stat& st) {
  const std::string& name = entry.name();
  // The short route needs both a held folder and a plain name; a handle that has lost either goes
  // by descriptor.
  if (entry.path_only() && entry.parent_fd() >= 0 && is_plain_name(name) &&
      g_by_name.load(std::memory_order_relaxed)) {
    cloudfiles::CfResult<cloudfiles::Record> read =
        cloudfiles::read_record_as_seen(entry.parent_fd(), name.c_str(), st);
    if (read) return cloudfiles::placeholder_info(*read, st);
    // A definite answer, so the slower read by descriptor is skipped; other failures fall through
    // to it.
    if (read.error().cond == cloudfiles::Cond::not_a_placeholder) return read.error();
    // Relaxed order is enough because the flag guards no other data: a thread that misses the
    // change makes one more failing call and then falls back.
    if (read.error().os_errno == ENOSYS) g_by_name.store(false, std::memory_order_relaxed);
  }
  return cloudfiles::placeholder_info(entry.fd(), st);
}

}  // namespace

SysResult<StateAndPending> state_and_pending(const Handle& entry, bool note) {
  struct stat st {};
  if (fstat(entry.fd(), &st) != 0) return error_from_errno(errno);
  StateAndPending out;
  out.state.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  cloudfiles::CfResult<cloudfiles::Info> info = info_of(entry, st);
  if (info) {
    out.state.placeholder = true;
    out.state.present = info->present;
    // Worked out before the identity is moved away on the next line. An out-of-sync file with
    // identity "abc" is pending only when `note` is true.
    out.pending = !info->in_sync && (note || is_content_identity(info->identity));
    out.state.identity = std::move(info->identity);
    return out;
  }
  // The record could not be read: a file whose mode denies reading may have absent bytes.
  const bool denies_reading = S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR) == 0;
  // Every failure of `info_of` ends here as an answer, not an error, with `pending` still false.
  // Mode 0000 gives a placeholder that is not present; mode 0644, or a folder, gives an ordinary
  // entry that is present.
  out.state.placeholder = denies_reading;
  out.state.present = !denies_reading;
  return out;
}

const PlaceholderReader& cloud_placeholders() noexcept {
  static const CloudPlaceholders reader;
  return reader;
}

SysResult<void> create_placeholder(std::string_view base, std::string_view name,
                                   std::string_view identity, std::uint64_t size) {
  if (!is_plain_name(name)) return win32_error(win32::invalid_name);
  SysResult<Handle> folder = open_entry(base, OpenMode::folder);
  if (!folder) return folder.error();
  cloudfiles::CfResult<void> made =
      cloudfiles::create_placeholder(folder->fd(), name, identity, size);
  if (!made) return error_of(made.error());
  // The cloudfiles call bypasses the `calls` wrappers, which report their own changes, so the
  // listener is told here, and only after success.
  changed_entry_at(folder->fd(), name);
  return {};
}

bool is_content_identity(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

MarkDecision decide_identity(const PlaceholderState& state,
                             const std::optional<std::string>& content_identity,
                             std::string_view identity) noexcept {
  if (!content_identity || *content_identity != identity) return MarkDecision::leave;
  if (!state.placeholder) return MarkDecision::convert;
  // Equal text is not enough: a matching identity of any length other than 64 goes on to `update`.
  if (state.identity == identity && identity.size() == 64) return MarkDecision::in_sync;
  return MarkDecision::update;
}

MarkDecision decide_if_placeholder(const PlaceholderState& state,
                                   const std::optional<std::string>& content_identity,
                                   std::string_view identity) noexcept {
  if (!state.placeholder) return MarkDecision::leave;
  return decide_identity(state, content_identity, identity);
}

bool pending_of(const Handle& entry, bool note) {
  SysResult<StateAndPending> both = state_and_pending(entry, note);
  // A handle whose state cannot be read counts as not pending.
  return both && both->pending;
}

StoreProbe store_probe(std::string_view store_folder, std::string_view identity) {
  // The identity becomes the last part of a path, so it must be a plain name first.
  if (!is_plain_name(identity)) return {};
  const std::string path = std::string(store_folder) + "/" + std::string(identity);
  struct stat st {};
  if (fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // For a folder or link the size is still filled in, so `is_file` must be checked before `size`
  // is trusted.
  return StoreProbe{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

bool store_agrees(std::string_view identity, const std::optional<OnDisk>& on_disk,
                  const StoreProbe& store) noexcept {
  // The stored bytes are not hashed here; the size stands in for that. With a matching digest, 10
  // bytes on disk and 7 in the store, the answer is false.
  return is_content_identity(identity) && on_disk && on_disk->digest == identity && store.is_file &&
         store.size == on_disk->size;
}

}  // namespace tg::mirror::sys
