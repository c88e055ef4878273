#pragma once

// The name rules the mirror applies everywhere: which names may be shelf folders (and entries of
// a shelf), which folders and files the mirror leaves alone, and which files are notes. Names are
// UTF-8; lengths that the rules count in UTF-16 units are counted as the target platform counts
// them, so that a shelf made here can be carried there.

#include <string_view>

namespace tg::mirror::watch {

// 1 to 255 UTF-16 units of well-formed UTF-8; no leading "."; no trailing blank or "."; no
// control character and none of " * / : < > ? \ |; and a base (the part before the first ".",
// trailing blanks removed) that is not a reserved device name (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0-COM9, COM¹-COM³, LPT0-LPT9, LPT¹-LPT³) in any letter case.
[[nodiscard]] bool is_shelf_folder_name(std::string_view name) noexcept;

// "__pycache__", "node_modules" or "bower_components", in any ASCII letter case.
[[nodiscard]] bool is_skipped_folder_name(std::string_view name) noexcept;

// True when the folder holds a plain file (not a folder, not a link) named "CACHEDIR.TAG" or
// "pyvenv.cfg". An entry that cannot be read does not count.
[[nodiscard]] bool is_cache_marker_folder(std::string_view folder_path);

// Office lock files (~$...), temporary files (.tmp in any case), editor backups (ending in ~) and
// auto-saves (#...#).
[[nodiscard]] bool is_skipped_file_name(std::string_view name) noexcept;

// ".trash" in any ASCII letter case: a shelf's trash folder.
[[nodiscard]] bool is_trash_name(std::string_view name) noexcept;

// Names ending in ".md" or ".txt" in any letter case (".md" alone is a note name).
[[nodiscard]] bool is_note_file_name(std::string_view name) noexcept;

}  // namespace tg::mirror::watch
