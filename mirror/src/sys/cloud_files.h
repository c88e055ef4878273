#pragma once

// The mirror's wrappers over the placeholder layer (cloudfiles/): placeholder information and
// state, creating placeholders, the decisions that marking shares, what the scan counts as
// pending, and asking the stored files about a content identity. Errors are the layer's own
// conditions as Windows codes: a file that is no placeholder fails with Win32 376
// (0x80070178), a root another process holds with 378 (0x8007017A).
//
// Every function here may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloudfiles/error.h"
#include "sys/handle.h"
#include "sys/placeholder_state.h"

namespace tg::mirror::sys {

namespace win32 {
inline constexpr std::uint32_t not_a_cloud_file = 376;
inline constexpr std::uint32_t cloud_file_already_connected = 378;
}  // namespace win32

// The layer's error as a Windows error.
[[nodiscard]] SysError error_of(const cloudfiles::CfError& error) noexcept;

inline constexpr std::uint32_t pin_pinned = 1;
inline constexpr std::uint32_t pin_unpinned = 2;
inline constexpr std::uint32_t in_sync_state = 1;

struct PlaceholderInfo {
  std::string identity;  // at most 100 bytes here (the layer refuses longer ones)
  std::int64_t on_disk = 0;
  std::uint32_t pin = 0;      // 0 unspecified, 1 pinned, 2 unpinned
  std::uint32_t in_sync = 0;  // 1 in sync
};

// Fails with Win32 376 for a file that is no placeholder.
[[nodiscard]] SysResult<PlaceholderInfo> placeholder_info(const Handle& entry);

// Whether the entry is a placeholder and wholly on disk. A file whose record cannot be read and
// whose mode denies its owner reading counts as a placeholder that is not present (its bytes
// may be absent and nothing may read them).
[[nodiscard]] SysResult<PlaceholderState> placeholder_state(const Handle& entry);

// The reader of a folder served by the placeholder layer (its maker hashes, so it lives with
// the hashing: files/marking.h).
[[nodiscard]] const PlaceholderReader& cloud_placeholders() noexcept;

// Creates `name` in the folder `base`: a placeholder of `identity` and `size`, marked in sync,
// with no bytes on disk. An identity above 100 bytes is refused (Win32 87).
[[nodiscard]] SysResult<void> create_placeholder(std::string_view base, std::string_view name,
                                                 std::string_view identity, std::uint64_t size);

// What marking tells the placeholder layer to do.
enum class MarkDecision { leave, convert, in_sync, update };
// What the wrappers that mark a file in sync answer.
enum class ConfirmOutcome { marked, left, busy, failed };

// `leave` unless `content_identity` is there and equals `identity`; then `convert` for a file
// that is no placeholder, `in_sync` when its placeholder identity is exactly `identity`, else
// `update`.
[[nodiscard]] MarkDecision decide_identity(const PlaceholderState& state,
                                           const std::optional<std::string>& content_identity,
                                           std::string_view identity) noexcept;
// `leave` for a file that is no placeholder, else as `decide_identity`.
[[nodiscard]] MarkDecision decide_if_placeholder(const PlaceholderState& state,
                                                 const std::optional<std::string>& content_identity,
                                                 std::string_view identity) noexcept;

// Whether a scan counts the file as waiting for the page: a placeholder not in sync that is a
// note, or whose identity is a content identity.
[[nodiscard]] bool pending_of(const Handle& entry, bool note);

// Both answers above from one `fstat` and one record read: what a walk asks of every file.
struct StateAndPending {
  PlaceholderState state;
  bool pending = false;
};
[[nodiscard]] SysResult<StateAndPending> state_and_pending(const Handle& entry, bool note);

// True when `text` is 64 lower-case hexadecimal characters.
[[nodiscard]] bool is_content_identity(std::string_view text) noexcept;

// What the stored files hold under a content identity: a plain file (not a folder, not a link)
// and its size; (false, 0) when nothing can be read there.
struct StoreProbe {
  bool is_file = false;
  std::uint64_t size = 0;
};
[[nodiscard]] StoreProbe store_probe(std::string_view store_folder, std::string_view identity);

// Whether the stored files hold the same bytes as the file on disk: `identity` is a content
// identity, the file's digest is known and equals it, the stored entry is a plain file, and the
// sizes agree.
struct OnDisk {
  std::uint64_t size = 0;
  std::string digest;
};
[[nodiscard]] bool store_agrees(std::string_view identity, const std::optional<OnDisk>& on_disk,
                                const StoreProbe& store) noexcept;

}  // namespace tg::mirror::sys
