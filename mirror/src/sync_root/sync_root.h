#pragma once

// The mirror root as a sync root: the identity the provider registers under, who owns a folder,
// the checks a folder must pass, registering and unregistering it with the file manager and
// with the placeholder filter, and the path form callbacks are compared in.
//
// Linux forms: the user's SID is "S-1-22-1-<uid>"; the volume must be ext4, whose inode
// generations, user attributes and hole punching the mirror stands on; paths compare byte for
// byte (ext4 tells letter case apart). The records live where `cloudfiles::SyncRoots` keeps
// them (under $XDG_DATA_HOME) with a line in GTK's bookmarks for the file managers' sidebar.
//
// Every function runs on the caller's thread and keeps no state between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cloudfiles/sync_roots.h"

namespace tg::mirror::sync_root {

inline constexpr std::string_view kProviderName = "TesselGrove";
inline constexpr std::string_view kConnectedText =
    "another program is connected to the folder as its provider, most likely another copy of "
    "Tessel Grove still running";
// Why a mirror folder that is a symbolic link is refused.
inline constexpr std::string_view kLinkedText =
    "the folder is a link to another folder; the mirror needs a real folder in its place (remove "
    "the link, or move the folder it points to there)";

struct FilterRootInfo {
  std::string provider_name;
  std::uint32_t provider_status = 0;
  bool hydration_full = false;
  bool auto_dehydration_allowed = false;
};

struct FolderOwner {
  std::optional<FilterRootInfo> filter;
  std::optional<std::string> explorer_id;
};

struct OwnerVerdict {
  enum class Kind { nobody, ours, other } kind = Kind::nobody;
  std::string name;  // the other provider's name to show
  friend bool operator==(const OwnerVerdict&, const OwnerVerdict&) = default;
};

// The sync-root id: "TesselGrove!S-1-22-1-<uid>!Mirror".
[[nodiscard]] Result<std::string> sync_root_id();

// True when a provider status says one is connected.
[[nodiscard]] bool provider_connected(std::uint32_t status) noexcept;

[[nodiscard]] std::optional<FilterRootInfo> filter_sync_root_info(
    const cloudfiles::SyncRoots& roots, std::string_view path);
[[nodiscard]] std::optional<FolderOwner> folder_owner(const cloudfiles::SyncRoots& roots,
                                                      std::string_view path);
[[nodiscard]] OwnerVerdict other_provider_name(const std::optional<FolderOwner>& owner,
                                               std::string_view id);
[[nodiscard]] std::optional<std::string> folder_owner_name(const cloudfiles::SyncRoots& roots,
                                                           std::string_view path);

[[nodiscard]] Result<void> check_mirror_folder(const cloudfiles::SyncRoots& roots,
                                               std::string_view folder);
[[nodiscard]] Result<void> register_sync_root(cloudfiles::SyncRoots& roots, std::string_view folder,
                                              std::string_view display_name, std::string_view icon,
                                              std::string_view version);
[[nodiscard]] bool is_registered_as_ours(const cloudfiles::SyncRoots& roots,
                                         std::string_view folder);
[[nodiscard]] Result<void> unregister_sync_root(cloudfiles::SyncRoots& roots,
                                                std::string_view folder);

// Keeps "/", drops trailing slashes and lower-cases (bytes that are not UTF-8 stay as they are).
[[nodiscard]] std::string normalize_root_path(std::string_view path);

}  // namespace tg::mirror::sync_root
