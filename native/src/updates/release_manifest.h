#pragma once

// The list of what one release put in its install folder, written by the install beside the
// release's own files. An install replaces only a folder that holds nothing the list does not
// name, and clearing an old release removes only what its list names: a file a person keeps in
// the folder is never moved away or removed.
//
// The file: the line "TesselGrove release files", then each entry's path below the folder
// ("lib/x.so"), each ended by a NUL.
//
// Thread rule: any thread.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updates/archive.h"

namespace tg::updates {

inline constexpr std::string_view kManifestName = ".tesselgrove-release";

// The paths a plan writes, as the manifest lists them.
[[nodiscard]] std::set<std::string> manifest_of(const ArchivePlan& plan);

// Writes the manifest into `folder` (a new file, flushed to disk, then renamed into place).
[[nodiscard]] Result<void> write_manifest(int folder, const std::set<std::string>& paths);

// The manifest of `folder`; none when it has none. A manifest that does not read as one is an
// error.
[[nodiscard]] Result<std::optional<std::set<std::string>>> read_manifest(int folder);

// Entries below `folder`, walked without following links, that `listed` does not name (the
// manifest itself aside), at most `limit` of them. A folder too deep or too large to walk is
// an error.
[[nodiscard]] Result<std::vector<std::string>> entries_not_listed(
    int folder, const std::set<std::string>& listed, std::size_t limit);

// Removes what `listed` names below `folder`, deepest first (a link removed, never followed; a
// folder only once empty), then the manifest. Whatever else is there stays.
void remove_listed(int folder, const std::set<std::string>& listed);

}  // namespace tg::updates
