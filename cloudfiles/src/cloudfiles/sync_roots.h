#pragma once

// The sync-root records of one user, for every provider of this layer, under
// `$XDG_DATA_HOME/tessel-cloudfiles` (`~/.local/share` when unset):
//
// - the file manager's registration of a root (id, path, display name, icon, policies,
//   version), one per id, and a line in `$XDG_CONFIG_HOME/gtk-3.0/bookmarks` that puts the root
//   in the file managers' sidebar;
// - the filter's registration (path, provider name, version, identity, policies), one per path;
// - a lock file per root that a connected provider holds (`flock`): while it is held the
//   provider status reads connected and registering or unregistering fails as already
//   connected.
//
// Each record is written whole (a temporary file renamed into place) or not at all, and lists
// come in one stable order (by record file name).
//
// Thread rule: any thread; two processes changing one record at once leave one of the two.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudfiles/error.h"

namespace tg::cloudfiles {

// Where the records and the bookmarks live; from the environment unless a test says otherwise.
struct Places {
  std::filesystem::path records;    // the records folder
  std::filesystem::path bookmarks;  // the GTK bookmarks file
};
[[nodiscard]] Result<Places> default_places();

struct Policies {
  std::uint32_t hydration = 0;           // 2: full
  std::uint32_t hydration_modifier = 0;  // 0x4: auto-dehydration allowed
  std::uint32_t population = 0;
  std::uint32_t in_sync = 0;
  std::uint32_t hardlink = 0;
};

struct ShellRoot {
  std::string id;
  std::string path;
  std::string display_name;
  std::string icon;
  Policies policies;
  std::string version;
};

struct FilterRoot {
  std::string path;
  std::string provider_name;
  std::string version;
  std::string identity;
  Policies policies;
};

inline constexpr std::uint32_t status_disconnected = 0;
inline constexpr std::uint32_t status_connected = 1;

class SyncRoots {
 public:
  explicit SyncRoots(Places places) : places_(std::move(places)) {}

  // The file manager's registrations.
  [[nodiscard]] CfResult<void> register_shell(const ShellRoot& root);
  [[nodiscard]] CfResult<void> unregister_shell(const std::string& id);
  [[nodiscard]] std::vector<ShellRoot> shell_roots() const;
  // The registration whose root holds `path` (the deepest), if any.
  [[nodiscard]] std::optional<ShellRoot> shell_root_for(const std::string& path) const;

  // The filter's registrations. Registering a path that is registered updates it.
  [[nodiscard]] CfResult<void> register_filter(const FilterRoot& root);
  [[nodiscard]] CfResult<void> unregister_filter(const std::string& path);
  [[nodiscard]] std::vector<FilterRoot> filter_roots() const;
  // The root holding `path` (the deepest), if any.
  [[nodiscard]] std::optional<FilterRoot> filter_root_for(const std::string& path) const;

  // Whether a provider holds the root's lock.
  [[nodiscard]] std::uint32_t provider_status(const std::string& root_path) const;

  // A connected provider's hold on a root: the lock is released when it goes away (or the
  // process ends). Fails as already connected while another holds it.
  class Connection {
   public:
    Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Connection& operator=(Connection&&) = delete;
    ~Connection();

   private:
    friend class SyncRoots;
    explicit Connection(int fd) : fd_(fd) {}
    int fd_;
  };
  [[nodiscard]] CfResult<Connection> connect(const std::string& root_path) const;

  [[nodiscard]] const Places& places() const noexcept { return places_; }

 private:
  Places places_;
};

// The bookmarks line of a folder: its escaped file URI, a blank and the label.
[[nodiscard]] std::string bookmark_line(const std::string& path, const std::string& label);

// The bookmarks text `text` with the line of the folder whose file URI is `uri` put in (`line`,
// the whole line) or, when `line` is empty, taken out. Every other line is kept byte for byte,
// and so is whether the text ends with a line break. None when the text stays as it is.
[[nodiscard]] std::optional<std::string> changed_bookmarks(std::string_view text,
                                                           std::string_view uri,
                                                           std::string_view line);

}  // namespace tg::cloudfiles
