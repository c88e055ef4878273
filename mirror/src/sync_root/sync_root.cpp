/*
 * Works out who owns a folder and registers or unregisters it as this program's sync root.
 * Ownership rests on two records read through cloudfiles::SyncRoots, the filter's and the file
 * manager's; folder_owner collects both and other_provider_name turns them into a verdict.
 * Registering and unregistering act on that verdict and refuse while a provider is connected.
 * Registering writes the file manager's record first and unregistering removes the filter's first.
 * The records are read afresh for each question, so two answers within one call may differ if
 * something else changes them.
 */
#include "sync_root/sync_root.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "sys/anchor.h"
#include "sys/cloud_files.h"
#include "sys/handle.h"

namespace tg::mirror::sync_root {
namespace {

namespace fs = std::filesystem;

// Hydration is compared as a whole value, but the modifier is tested as one bit among others: a
// modifier of 5 still counts as allowing dehydration, while a hydration of 3 does not count as
// full.
constexpr std::uint32_t kHydrationFull = 2;
constexpr std::uint32_t kAutoDehydrationAllowed = 4;

// Folds only A to Z and compares other bytes exactly, so the result does not depend on the locale.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An id without "!" comes back whole, because find then gives npos and substr takes everything:
// "abc!def" gives "abc", and "abc" stays "abc".
std::string before_bang(std::string_view id) {
  return std::string(id.substr(0, id.find('!')));
}

Error failed(std::string_view context, const sys::SysError& error) {
  return Error{std::string(context) + error.message()};
}

// A connection found only by the layer gets the same text as one found by the status checks in
// register_sync_root and unregister_sync_root; the context is dropped for it.
Error layer_failed(std::string_view context, const cloudfiles::CfError& error) {
  if (error.cond == cloudfiles::Cond::already_connected) return Error{std::string(kConnectedText)};
  return failed(context, sys::error_of(error));
}

// `keep` holds the root's descriptor open until stat returns, since the anchored path names that
// descriptor by number. stat follows links, so a dangling link counts as not existing, as does any
// other failure.
bool exists(std::string_view path) {
  // A connected root is looked at below its mount, never through it.
  std::shared_ptr<const sys::UniqueFd> keep;
  struct stat st {};
  return stat(sys::anchored_path(path, keep).c_str(), &st) == 0;
}

// Works on the text alone: "/a/b//" gives "/a" and "/a" gives "/". The root itself, or a name
// without a slash, gives an empty string, which check_mirror_folder refuses.
std::string parent_of(std::string_view folder) {
  std::string text(folder);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::size_t slash = text.rfind('/');
  if (text == "/" || slash == std::string::npos) return {};
  return slash == 0 ? "/" : text.substr(0, slash);
}

// The part both records share. Population is not set here because register_sync_root gives each
// record its own value.
cloudfiles::Policies policies() {
  cloudfiles::Policies p;
  p.hydration = kHydrationFull;
  p.hydration_modifier = kAutoDehydrationAllowed;
  return p;
}

}  // namespace

// The effective user id makes the id differ between users: uid 1000 gives
// "TesselGrove!S-1-22-1-1000!Mirror".
Result<std::string> sync_root_id() {
  return std::string(kProviderName) + "!S-1-22-1-" + std::to_string(geteuid()) + "!Mirror";
}

bool provider_connected(std::uint32_t status) noexcept {
  // Lists the values that mean not connected. Any other status counts as connected, so an
  // unfamiliar one makes registering and unregistering refuse.
  return status != 0 && status != 0xC0000001u && status != 0xC0000002u;
}

std::optional<FilterRootInfo> filter_sync_root_info(const cloudfiles::SyncRoots& roots,
                                                    std::string_view path) {
  std::optional<cloudfiles::FilterRoot> root = roots.filter_root_for(std::string(path));
  if (!root) return std::nullopt;
  FilterRootInfo info;
  // Trailing NULs and blanks are not part of a name.
  info.provider_name = root->provider_name;
  // A name made up of nothing else ends empty, a case other_provider_name judges separately.
  while (!info.provider_name.empty() &&
         (info.provider_name.back() == '\0' || info.provider_name.back() == ' ')) {
    info.provider_name.pop_back();
  }
  info.provider_status = roots.provider_status(root->path);
  info.hydration_full = root->policies.hydration == kHydrationFull;
  info.auto_dehydration_allowed =
      (root->policies.hydration_modifier & kAutoDehydrationAllowed) != 0;
  return info;
}

std::optional<FolderOwner> folder_owner(const cloudfiles::SyncRoots& roots, std::string_view path) {
  FolderOwner owner;
  owner.filter = filter_sync_root_info(roots, path);
  // The file manager only answers for folders that exist. A root a provider serves does, and
  // looking at it would go through that provider's mount and wait for as long as it does not
  // answer (stopped or stuck).
  const bool served = owner.filter && provider_connected(owner.filter->provider_status);
  // For a folder neither served nor present, explorer_id stays unset even if the file manager
  // still has a record of it. unregister_sync_root does not depend on it for that record and
  // searches shell_roots by id.
  if (served || exists(path)) {
    if (std::optional<cloudfiles::ShellRoot> shell = roots.shell_root_for(std::string(path))) {
      owner.explorer_id = shell->id;
    }
  }
  if (!owner.filter && !owner.explorer_id) return std::nullopt;
  return owner;
}

// The filter's name is judged first, and the file manager's id can then overrule a name that is
// ours: a filter named "TesselGrove" beside the id "abc!x!y" is reported as the other provider
// "abc".
OwnerVerdict other_provider_name(const std::optional<FolderOwner>& owner, std::string_view id) {
  using Kind = OwnerVerdict::Kind;
  if (!owner) return {Kind::nobody, {}};
  // An absent id counts as a match, so a filter record under our name is enough for ours. It also
  // means that a false value here implies explorer_id is set, which the dereferences below rely
  // on.
  const bool id_matches = !owner->explorer_id || equal_ignoring_ascii_case(*owner->explorer_id, id);
  if (!owner->filter) {
    if (id_matches) return {Kind::ours, {}};
    return {Kind::other, before_bang(*owner->explorer_id)};
  }
  const std::string& name = owner->filter->provider_name;
  if (equal_ignoring_ascii_case(name, kProviderName)) {
    if (id_matches) return {Kind::ours, {}};
    return {Kind::other, before_bang(*owner->explorer_id)};
  }
  // With no filter name to go by, the file manager's id decides alone; if that is absent too, the
  // folder counts as another's.
  if (name.empty()) {
    if (owner->explorer_id) {
      if (id_matches) return {Kind::ours, {}};
      return {Kind::other, before_bang(*owner->explorer_id)};
    }
    return {Kind::other, "a provider that gives no name"};
  }
  // A different filter name wins even when the file manager's id is ours.
  return {Kind::other, name};
}

// Reports an owner without judging it, so our own root yields a name too. The filter's name comes
// first and may be empty; an explorer id is given whole, not cut at "!".
std::optional<std::string> folder_owner_name(const cloudfiles::SyncRoots& roots,
                                             std::string_view path) {
  std::optional<FolderOwner> owner = folder_owner(roots, path);
  if (!owner) return std::nullopt;
  if (owner->filter) return owner->filter->provider_name;
  if (owner->explorer_id) return *owner->explorer_id;
  return std::string();
}

Result<void> check_mirror_folder(const cloudfiles::SyncRoots& roots, std::string_view folder) {
  const std::string parent = parent_of(folder);
  if (parent.empty()) return Error{"the folder has no parent"};
  // Any owner of the parent is enough to refuse, our own root included, so one mirror cannot be
  // set up inside another.
  if (std::optional<FolderOwner> owner = folder_owner(roots, parent)) {
    const std::string name =
        owner->filter ? owner->filter->provider_name : owner->explorer_id.value_or(std::string());
    return Error{"the folder is inside another provider's folder (" + name + ")"};
  }
  Result<std::string> id = sync_root_id();
  if (!id) return Error{id.error()};
  // Nobody and ours both pass, so a folder already registered here can be registered again.
  const OwnerVerdict verdict = other_provider_name(folder_owner(roots, folder), *id);
  if (verdict.kind == OwnerVerdict::Kind::other) {
    return Error{"the folder is already another provider's folder (" + verdict.name + ")"};
  }
  // A link in the folder's place would be mounted over where it leads, not where it stands:
  // refused with what to do, rather than failing later as "Not a directory".
  if (struct stat st{}; lstat(std::string(folder).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Error{std::string(kLinkedText)};
  }
  // The parent is opened because the folder itself need not exist yet; register_sync_root creates
  // it only after this check. Its volume stands for the one the folder will be on.
  sys::SysResult<sys::Handle> opened = sys::open_attributes(parent);
  if (!opened) return failed("the folder's parent: ", opened.error());
  sys::SysResult<sys::VolumeInfo> volume = sys::volume_info(*opened);
  if (!volume) return failed("the folder's volume: ", volume.error());
  if (volume->file_system != "ext4") {
    return Error{"the folder is on " + volume->file_system + ", not ext4"};
  }
  return {};
}

Result<void> register_sync_root(cloudfiles::SyncRoots& roots, std::string_view folder,
                                std::string_view display_name, std::string_view icon,
                                std::string_view version) {
  if (Result<void> checked = check_mirror_folder(roots, folder); !checked) return checked;
  // The check above lets our own folder through even while a provider serves it, so the connection
  // has to be tested separately before the records are touched.
  if (std::optional<FolderOwner> owner = folder_owner(roots, folder);
      owner && owner->filter && provider_connected(owner->filter->provider_status)) {
    return Error{std::string(kConnectedText)};
  }
  std::error_code ec;
  // A folder that is already there is not an error for create_directories.
  fs::create_directories(fs::path(folder), ec);
  if (ec) return failed("making the folder: ", sys::error_from_errno(ec.value()));
  Result<std::string> id = sync_root_id();
  if (!id) return Error{id.error()};
  cloudfiles::ShellRoot shell{
      *id,        std::string(folder), std::string(display_name), std::string(icon),
      policies(), std::string(version)};
  shell.policies.population = 2;
  if (cloudfiles::CfResult<void> done = roots.register_shell(shell); !done) {
    return layer_failed("Explorer's registration: ", done.error());
  }
  cloudfiles::FilterRoot filter{std::string(folder), std::string(kProviderName),
                                std::string(version), *id, policies()};
  filter.policies.population = 3;
  // If this fails, the file manager's record stays. That record alone still reads as ours, so
  // another attempt is not refused on ownership.
  if (cloudfiles::CfResult<void> done = roots.register_filter(filter); !done) {
    return layer_failed("the filter's registration: ", done.error());
  }
  return {};
}

// Stricter than the verdict of other_provider_name: both records must be present and carry the
// expected policies, and the filter's name must match in letter case as well.
bool is_registered_as_ours(const cloudfiles::SyncRoots& roots, std::string_view folder) {
  Result<std::string> id = sync_root_id();
  if (!id) return false;
  bool accepted = false;
  for (const cloudfiles::ShellRoot& root : roots.shell_roots()) {
    if (!equal_ignoring_ascii_case(root.id, *id)) continue;
    if (root.path != folder) continue;  // byte for byte: ext4 tells letter case apart
    // A record without this bit does not end the search, so a later one with the same id and path
    // can still be accepted.
    if ((root.policies.hydration_modifier & kAutoDehydrationAllowed) != 0) {
      accepted = true;
      break;
    }
  }
  if (!accepted) return false;
  std::optional<FilterRootInfo> filter = filter_sync_root_info(roots, folder);
  return filter && filter->provider_name == kProviderName && filter->hydration_full &&
         filter->auto_dehydration_allowed;
}

Result<void> unregister_sync_root(cloudfiles::SyncRoots& roots, std::string_view folder) {
  Result<std::string> id = sync_root_id();
  if (!id) return Error{id.error()};
  const OwnerVerdict verdict = other_provider_name(folder_owner(roots, folder), *id);
  if (verdict.kind == OwnerVerdict::Kind::other) {
    return Error{"the folder is another provider's folder (" + verdict.name + "), left as it is"};
  }
  // A folder nobody owns skips this block but is no error, so unregistering a folder with no
  // records left succeeds.
  if (verdict.kind == OwnerVerdict::Kind::ours) {
    // The verdict carries no provider status, so the owner is looked up again.
    std::optional<FolderOwner> owner = folder_owner(roots, folder);
    if (owner && owner->filter && provider_connected(owner->filter->provider_status)) {
      return Error{std::string(kConnectedText)};
    }
    if (std::optional<cloudfiles::FilterRoot> root = roots.filter_root_for(std::string(folder))) {
      if (cloudfiles::CfResult<void> done = roots.unregister_filter(root->path); !done) {
        return layer_failed("the filter's: ", done.error());
      }
    }
  }
  // The file manager's registration under our id goes wherever it points.
  for (const cloudfiles::ShellRoot& root : roots.shell_roots()) {
    if (!equal_ignoring_ascii_case(root.id, *id)) continue;
    // No code is mapped here: every failure reads as the file manager's.
    if (cloudfiles::CfResult<void> done = roots.unregister_shell(root.id); !done) {
      return failed("Explorer's: ", sys::error_of(done.error()));
    }
    // One record is removed per call, and the walk ends at once because the removal has changed
    // the set it came from.
    break;
  }
  return {};
}

// Decodes each character, lower-cases it and encodes it again, so bytes C3 89 (code point C9)
// become C3 A9 (E9).
std::string normalize_root_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    const auto c = static_cast<unsigned char>(path[i]);
    // One UTF-8 sequence at a time; a byte that starts none is kept as it is.
    int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    UChar32 point = length == 1   ? c
                    : length == 2 ? (c & 0x1F)
                    : length == 3 ? (c & 0x0F)
                                  : (c & 0x07);
    // The length is tested before the loop reads on, so a sequence cut short by the end of the
    // path is not read past it.
    bool valid = length > 0 && i + static_cast<std::size_t>(length) <= path.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(path[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) valid = false;
      point = (point << 6) | (next & 0x3F);
    }
    // The smallest code point allowed for each length, indexed by that length. It rejects overlong
    // forms: C0 AF decodes to 2F, below 80, so both bytes are kept and no extra "/" appears.
    const UChar32 least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid &&
        (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))) {
      valid = false;
    }
    if (!valid) {
      // Moves on by a single byte, so a good character right after a stray one is still read: E2
      // 41 becomes E2 61.
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lower-case form can need fewer or more bytes than the input. The Kelvin sign, E2 84 AA,
    // becomes a plain "k", which is why the output length follows `lower` while `i` moves by
    // `length`.
    const UChar32 lower = u_tolower(point);
    char buffer[4];
    int n = 0;
    if (lower < 0x80) {
      buffer[n++] = static_cast<char>(lower);
    } else if (lower < 0x800) {
      buffer[n++] = static_cast<char>(0xC0 | (lower >> 6));
      buffer[n++] = static_cast<char>(0x80 | (lower & 0x3F));
    } else if (lower < 0x10000) {
      buffer[n++] = static_cast<char>(0xE0 | (lower >> 12));
      buffer[n++] = static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      buffer[n++] = static_cast<char>(0x80 | (lower & 0x3F));
    } else {
      buffer[n++] = static_cast<char>(0xF0 | (lower >> 18));
      buffer[n++] = static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
      buffer[n++] = static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      buffer[n++] = static_cast<char>(0x80 | (lower & 0x3F));
    }
    out.append(buffer, static_cast<std::size_t>(n));
    i += static_cast<std::size_t>(length);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace tg::mirror::sync_root
