#pragma once

// How many bytes the Trash of a volume takes. Linux keeps no such limit, so the user may set
// one per volume in `$XDG_CONFIG_HOME/TesselGrove/trash.ini` (read only, never written):
//
//   ; a volume, by its top folder
//   [/media/data]
//   ; the Trash takes nothing here: whatever would go there is too big
//   off = true
//   ; the Trash takes at most this many mebibytes
//   max-mib = 2048
//
// Comments take lines of their own (";" or "#" first); the README tells the user the same.
// Otherwise the limit is a tenth of the volume's first 40 GiB and a twentieth of the rest.
// A volume without a Trash of its own (a network file system, a read-only mount) takes 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tg::mirror::erase {

// What the capacity is worked out from.
struct VolumeFacts {
  std::string top;  // the volume's top folder
  std::uint64_t total_bytes = 0;
  bool own_trash = true;  // false for network file systems and read-only mounts
};

// The capacity for `facts` with the settings file's text (empty when there is none).
[[nodiscard]] std::uint64_t capacity_of(const VolumeFacts& facts, std::string_view settings);

// The facts of the volume that holds `path`; nothing when they cannot be told.
[[nodiscard]] std::optional<VolumeFacts> volume_facts(const std::string& path);

// The capacity of the Trash for `path`'s volume with the user's settings file; nothing when it
// cannot be told.
[[nodiscard]] std::optional<std::uint64_t> recycle_capacity(const std::string& path);

}  // namespace tg::mirror::erase
