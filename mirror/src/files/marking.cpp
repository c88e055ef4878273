/*
 * Changes the placeholder records of files and folders, and drops file bytes. Files are examined
 * first: one open handle yields the size and time, the placeholder state and the content hash, the
 * decision is taken on those findings, and the change then goes through the same descriptor with
 * the size and time seen at the start. Folder and note conversions skip that examination and pass
 * no stamp. Changes to open entries run inside `quietly`, so that the folder watcher does not take
 * them for outside edits. `CloudMaker` offers conversion and creation through the maker interface.
 */
#include "files/marking.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "cloudfiles/placeholder.h"
#include "sys/anchor.h"
#include "watch/quiet_writes.h"

namespace tg::mirror::files {
namespace {

// Runs `change` on the open file: the layer's own write of its record or bytes. The folder
// watcher does not count it as an outside change, and the filter of a connected root drops what
// the kernel cached of the file.
template <typename Change>
auto quietly(int fd, Change change) {
  // `quiet` lives until the return, so it covers both the change and the `changed_file` notice.
  // When the descriptor's path cannot be found, the change still runs, only without it.
  std::optional<watch::QuietWrite> quiet;
  if (std::optional<std::string> path = sys::path_of_descriptor(fd))
    quiet.emplace(std::move(*path));
  auto result = change();
  sys::changed_file(fd);
  return result;
}

using sys::ConfirmOutcome;
using sys::MarkDecision;
using sys::OpenMode;
using sys::SysResult;

// Only `done` counts as marked. An error, like a value outside the three cases, becomes `failed`.
ConfirmOutcome outcome_of(const cloudfiles::CfResult<cloudfiles::Outcome>& result) {
  if (!result) return ConfirmOutcome::failed;
  switch (*result) {
    case cloudfiles::Outcome::done:
      return ConfirmOutcome::marked;
    case cloudfiles::Outcome::left:
      return ConfirmOutcome::left;
    case cloudfiles::Outcome::busy:
      return ConfirmOutcome::busy;
  }
  return ConfirmOutcome::failed;
}

// Reading is tried whatever made the write attempt fail, but only an access denial of the read
// attempt leads to the attributes handle. Otherwise the error returned is the read attempt's,
// which `inspect_entry` sorts into left, busy or failed.
SysResult<sys::Handle> open_for_marking(std::string_view path) {
  SysResult<sys::Handle> opened = sys::open_entry(path, OpenMode::write_file);
  if (opened) return opened;
  opened = sys::open_entry(path, OpenMode::read_file);
  if (opened) return opened;
  // A file whose bytes are absent denies reading; its record is still reached by name.
  if (opened.error().is(sys::win32::access_denied))
    return sys::open_entry(path, OpenMode::attributes);
  return opened;
}

cloudfiles::Stamp stamp_of(const EntryCheck& check) {
  return cloudfiles::Stamp{check.seen_size, check.seen_mtime_ns};
}

}  // namespace

// Returns an outcome as soon as something stops the examination, else the findings together with
// the open handle. Callers make their change through that handle, so it reaches the very file
// examined even if the path has since been renamed or replaced.
std::variant<EntryCheck, ConfirmOutcome> inspect_entry(
    std::string_view path, std::optional<std::string_view> expected_id) {
  SysResult<sys::Handle> opened = open_for_marking(path);
  if (!opened) {
    const sys::SysError& e = opened.error();
    if (e.is(sys::win32::file_not_found) || e.is(sys::win32::path_not_found))
      return ConfirmOutcome::left;
    if (e.is(sys::win32::sharing_violation) || e.is(sys::win32::lock_violation))
      return ConfirmOutcome::busy;
    return ConfirmOutcome::failed;
  }
  // The id is read from the open handle, not from the path, so a file put at the path after the
  // opening cannot be confused with this one. Without an expected id, whatever entry was opened is
  // accepted.
  if (expected_id) {
    SysResult<sys::FileIdText> id = sys::file_id_text(*opened);
    if (!id) return ConfirmOutcome::failed;
    if (id->id != *expected_id) return ConfirmOutcome::left;
  }
  // Taken before the content is read: a write during the hashing then no longer matches this
  // stamp, and the change is not made on an outdated hash.
  struct stat st {};
  if (fstat(opened->fd(), &st) != 0) return ConfirmOutcome::failed;
  SysResult<sys::PlaceholderState> state = sys::placeholder_state(*opened);
  if (!state) return ConfirmOutcome::failed;
  std::optional<ContentHash> content;
  if (st.st_mode & S_IFREG) {
    // An attributes handle cannot read, so bytes that are present cannot be hashed through it.
    // With absent bytes the handle is enough, as `hash_present_file` can answer from the
    // placeholder's identity.
    if (state->present && opened->path_only()) return ConfirmOutcome::failed;
    SysResult<std::optional<ContentHash>> hashed =
        hash_present_file(*opened, sys::cloud_placeholders());
    if (!hashed) return ConfirmOutcome::failed;
    content = std::move(hashed).value();
  }
  // The time becomes one count of nanoseconds: 5 s and 7 ns give 5000000007. `dehydrate_file`
  // builds its stamp with the same formula.
  EntryCheck check{std::move(state).value(), std::move(content), std::move(opened).value(),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  return check;
}

ConfirmOutcome update_placeholder(std::string_view path, std::string_view identity,
                                  std::optional<std::string_view> expected_id, Decide decide) {
  auto inspected = inspect_entry(path, expected_id);
  if (auto* outcome = std::get_if<ConfirmOutcome>(&inspected)) return *outcome;
  EntryCheck& check = std::get<EntryCheck>(inspected);
  // Stays empty when the content is unknown, so `decide` can tell that from a content that
  // differs.
  std::optional<std::string> content_identity;
  if (check.content) content_identity = check.content->identity;
  // The identity is left unset here: `in_sync` sends only the mark, while `convert` and `update`
  // add the wanted identity first.
  cloudfiles::Change change;
  change.mark_in_sync = true;
  // Borrowed from the handle inside `inspected`, which has to outlive the change made below.
  const int fd = check.handle.fd();
  switch (decide(check.state, content_identity, identity)) {
    case MarkDecision::leave:
      return ConfirmOutcome::left;
    case MarkDecision::convert:
      change.identity = std::string(identity);
      return outcome_of(quietly(
          fd, [&] { return cloudfiles::convert_to_placeholder(fd, change, stamp_of(check)); }));
    case MarkDecision::in_sync:
      return outcome_of(
          quietly(fd, [&] { return cloudfiles::update_placeholder(fd, change, stamp_of(check)); }));
    case MarkDecision::update:
      change.identity = std::string(identity);
      return outcome_of(
          quietly(fd, [&] { return cloudfiles::update_placeholder(fd, change, stamp_of(check)); }));
  }
  return ConfirmOutcome::failed;
}

ConfirmOutcome pin_and_mark_in_sync(std::string_view path, std::string_view file_id,
                                    std::string_view sha256) {
  auto inspected = inspect_entry(path, file_id);
  if (auto* outcome = std::get_if<ConfirmOutcome>(&inspected)) return *outcome;
  EntryCheck& check = std::get<EntryCheck>(inspected);
  // `present` is tested besides the identity because, for absent bytes, `content` may be taken
  // from the record alone, which says nothing about what is on disk.
  if (!check.state.placeholder || !check.state.present || !check.content ||
      check.content->identity != sha256) {
    return ConfirmOutcome::left;
  }
  cloudfiles::Change change;
  change.pin = cloudfiles::Pin::pinned;
  change.mark_in_sync = true;
  // Set only when the record holds an identity; otherwise the change carries just the pin and the
  // sync mark.
  if (!check.state.identity.empty()) change.identity = std::string();
  return outcome_of(quietly(check.handle.fd(), [&] {
    return cloudfiles::update_placeholder(check.handle.fd(), change, stamp_of(check));
  }));
}

void convert_to_placeholder(std::string_view path, PlaceholderKind kind,
                            std::string_view identity) {
  // Only files are hashed and judged, by `decide_identity`; the outcome is dropped. For folders
  // and notes `identity` is not used.
  if (kind == PlaceholderKind::file) {
    (void)update_placeholder(path, identity, std::nullopt, sys::decide_identity);
    return;
  }
  SysResult<sys::Handle> opened = kind == PlaceholderKind::folder
                                      ? sys::open_entry(path, OpenMode::folder)
                                      : open_for_marking(path);
  if (!opened) return;
  cloudfiles::Change change;
  // A folder is marked in sync at once. A note is pinned but not marked, since its content has not
  // been compared with anything here; `pin_and_mark_in_sync` does that comparison.
  change.mark_in_sync = kind == PlaceholderKind::folder;
  if (kind == PlaceholderKind::note) change.pin = cloudfiles::Pin::pinned;
  const cloudfiles::CfResult<cloudfiles::Outcome> converted = quietly(opened->fd(), [&] {
    return cloudfiles::convert_to_placeholder(opened->fd(), change, std::nullopt);
  });
  // Whatever the conversion answered, a placeholder already there gets the state too.
  if (converted && *converted == cloudfiles::Outcome::left) {
    (void)quietly(opened->fd(), [&] {
      return cloudfiles::update_placeholder(opened->fd(), change, std::nullopt);
    });
  }
}

// System errors are passed on instead of being folded into an outcome, so false means that the
// file was left as it was, not that looking at it failed.
SysResult<bool> dehydrate_file(std::string_view path, const StoreProbeFn& store_probe) {
  // A file already without bytes denies reading; it is opened for its record and left below.
  SysResult<sys::Handle> opened = sys::open_entry(path, OpenMode::write_file);
  if (!opened && opened.error().is(sys::win32::access_denied)) {
    opened = sys::open_entry(path, OpenMode::attributes);
  }
  if (!opened) return opened.error();
  struct stat st {};
  if (fstat(opened->fd(), &st) != 0) return sys::error_from_errno(errno);
  SysResult<sys::PlaceholderInfo> info = sys::placeholder_info(*opened);
  if (!info) return info.error();
  SysResult<std::optional<ContentHash>> content =
      hash_present_file(*opened, sys::cloud_placeholders());
  if (!content) return content.error();
  sys::StoreProbe probe;
  // The store is asked only about a content identity. For any other, `probe` keeps its default
  // value and `store_agrees` judges with that.
  if (sys::is_content_identity(info->identity)) probe = store_probe(info->identity);
  std::optional<sys::OnDisk> on_disk;
  if (*content) on_disk = sys::OnDisk{(*content)->size, (*content)->identity};
  // Any pin state other than `pin_unpinned` keeps the bytes, not just a pinned one.
  if (info->on_disk <= 0 || info->pin != sys::pin_unpinned || info->in_sync != sys::in_sync_state ||
      !sys::store_agrees(info->identity, on_disk, probe)) {
    return false;
  }
  const cloudfiles::Stamp seen{
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  cloudfiles::CfResult<cloudfiles::Outcome> dropped =
      quietly(opened->fd(), [&] { return cloudfiles::dehydrate(opened->fd(), seen); });
  if (!dropped) return sys::error_of(dropped.error());
  // `left` and `busy` both read as false, like a file that did not qualify.
  return *dropped == cloudfiles::Outcome::done;
}

namespace {

// Holds no data, so one const instance can serve every caller.
class CloudMaker final : public sys::PlaceholderMaker {
 public:
  SysResult<void> convert(std::string_view path, Kind kind,
                          std::string_view identity) const override {
    convert_to_placeholder(path,
                           kind == Kind::file   ? PlaceholderKind::file
                           : kind == Kind::note ? PlaceholderKind::note
                                                : PlaceholderKind::folder,
                           identity);
    // Success whatever happened, because the conversion reports nothing.
    return {};
  }
  SysResult<void> create(std::string_view path, std::string_view identity,
                         std::uint64_t size) const override {
    // Splits at the last slash: "/a/b" gives base "/a" and name "b". For "/b" the slash is at 0
    // and the base would come out empty, so "/" is put in its place. A path without a slash has no
    // base and is refused.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return sys::win32_error(sys::win32::invalid_name);
    const std::string_view base = slash == 0 ? std::string_view("/") : path.substr(0, slash);
    return sys::create_placeholder(base, path.substr(slash + 1), identity, size);
  }
};

}  // namespace

// The local static is initialised once, on the first call, even when several threads arrive
// together.
const sys::PlaceholderMaker& cloud_placeholder_maker() noexcept {
  static const CloudMaker maker;
  return maker;
}

}  // namespace tg::mirror::files
