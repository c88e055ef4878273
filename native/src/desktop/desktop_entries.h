#pragma once

// The program's entries in the user's desktop configuration: the handler of its URL scheme
// (a desktop entry named the scheme's default in mimeapps.list) and the autostart entry that
// starts it in the background at sign-in. Files are replaced whole by rename, never edited in
// place, and lines of mimeapps.list that are not ours are kept byte for byte.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tg::desktop {

// Where the user's desktop files live: $XDG_DATA_HOME and $XDG_CONFIG_HOME when they are
// absolute, else ~/.local/share and ~/.config.
struct Places {
  std::filesystem::path data_home;
  std::filesystem::path config_home;
};
[[nodiscard]] Places places_from_environment(const std::filesystem::path& home);

inline constexpr std::string_view kEntryName = "tesselgrove.desktop";
inline constexpr std::string_view kSchemeType = "x-scheme-handler/tesselgrove";

// The running program's path as the kernel reports it; "the app's path is not text" when it
// is not UTF-8.
[[nodiscard]] Result<std::string> exe_path_text();

// One argument of an Exec line: between double quotes, with the characters the Desktop Entry
// rules reserve escaped, and then escaped once more as a desktop entry's string value. A path
// holding a control character cannot be written and is refused.
[[nodiscard]] Result<std::string> exec_argument(std::string_view path);

// Writes `text` to a temporary file beside `file`, flushes it to disk and renames it into
// place, creating the parent folders (0700) when missing.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& file,
                                                 std::string_view text);

// mimeapps.list's text with `type` naming `entry` in [Default Applications]: a line of that
// key there is replaced, else one is added under the section's heading, else the section is
// added at the end. Every other line stays as it was.
[[nodiscard]] std::string with_default_handler(std::string_view mimeapps, std::string_view type,
                                               std::string_view entry);

// Writes the scheme's desktop entry for `program` and makes it the default handler of
// x-scheme-handler/tesselgrove. Errors: "could not claim the sign-in link: {}".
[[nodiscard]] Result<void> claim_sign_in_link(const Places& places, std::string_view program);

// Writes (on) or removes (off) the autostart entry that starts `program` with --background.
// A missing entry counts as removed. Errors: "the start at sign-in: {}".
[[nodiscard]] Result<void> set_start_at_sign_in(const Places& places, std::string_view program,
                                                bool on);

}  // namespace tg::desktop
