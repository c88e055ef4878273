#pragma once

// The mirror's lifecycle commands' work, apart from the framework: what the page learns of the
// mirror root, registering, connecting, releasing, hints, the folder to reveal, and the page's
// answers to fetch requests.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mirror_shell/mirror_state.h"
#include "mirror_shell/provider.h"
#include "mirror_shell/registration.h"

namespace tg::mirror_shell {

// The device name shown beside the mirror: the host name with blanks trimmed; none when empty.
[[nodiscard]] std::optional<std::string> device_name(std::string_view host_name);

// Detaches the mount of ours that a program killed while it served `root` left there: until it
// goes, every look at the root answers "Transport endpoint is not connected". Only a root
// registered as ours is looked at, and only while no live program holds it (the provider's
// rule), so this program's own mount, or another's, is never touched. True when one went.
bool clear_dead_mount(MirrorProvider& provider, const std::filesystem::path& root);

// `mirror_folder`'s answer {root, registered, connected, around, place, names, device}; never
// fails. `mirror_check` is the mirror-root check (its refusal text, or nothing).
[[nodiscard]] nlohmann::ordered_json mirror_info(const MirrorState& state,
                                                 SyncRootRegistration& registration,
                                                 const std::filesystem::path& root,
                                                 const std::optional<std::string>& place_refusal,
                                                 std::string_view host_name);

// Registers the root and makes its `.staging` folder, a dead mount of ours at the root detached
// first.
[[nodiscard]] Result<void> register_mirror(MirrorProvider& provider,
                                           const std::filesystem::path& root,
                                           std::string_view version);

// Connects once; the store folder is made first ("file store: {}").
[[nodiscard]] Result<void> connect_mirror(MirrorState& state, MirrorProvider& provider,
                                          const std::filesystem::path& root,
                                          const std::filesystem::path& store,
                                          std::shared_ptr<FetchAsker> asker);

// `mirror_release`'s answer: {"kind":"kept","why":...}, {"kind":"notRegistered"} or
// {"kind":"unregistered"}; or the unregistering's error text.
[[nodiscard]] Result<nlohmann::ordered_json> release_mirror(MirrorState& state,
                                                            SyncRootRegistration& registration,
                                                            const std::filesystem::path& root);

[[nodiscard]] nlohmann::ordered_json hints_json(const MirrorState& state);

// The folder `mirror_reveal` shows: the root, or the root joined with `name` when `name` is one
// plain component ("/" and "\" both count as separators; "." and ".." are refused).
[[nodiscard]] Result<std::filesystem::path> reveal_target(const std::filesystem::path& root,
                                                          const std::optional<std::string>& name);

// The page's answers to a fetch: false when nothing is connected or the id is not pending.
[[nodiscard]] bool hydrate(const MirrorState& state, std::uint64_t id);
[[nodiscard]] bool hydrate_refused(const MirrorState& state, std::uint64_t id, bool offline);

// The "mirror-fetch" payload {id, folder, sha256, size}.
[[nodiscard]] nlohmann::ordered_json fetch_payload(const FetchRequest& request);

}  // namespace tg::mirror_shell
