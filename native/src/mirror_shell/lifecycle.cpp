/*
 * Sets up, reports on and takes down the mirror at one root folder. register_mirror prepares the
 * root and its staging folder, connect_mirror starts the provider, and release_mirror undoes both
 * once no shelf is open and nothing is staged. The connection, the open count, the hints and the
 * hydration service are reached through MirrorState; the functions here keep nothing between
 * calls.
 */
#include "mirror_shell/lifecycle.h"

#include "base/utf8.h"
#include "sys/entry_ops.h"
#include "sys/handle.h"

namespace tg::mirror_shell {
namespace {

namespace fs = std::filesystem;

// Compares with fixed ASCII characters, so the locale plays no part and the bytes of a non-ASCII
// UTF-8 letter do not count as blank.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The entries of `folder` in the order the system lists them; empty when it cannot be listed.
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  auto handle = mirror::sys::open_entry(folder.string(), mirror::sys::OpenMode::folder);
  if (!handle) return names;
  auto entries = mirror::sys::list_folder(*handle);
  if (!entries) return names;
  for (auto& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

// File and host names can hold any bytes, and nlohmann's dump throws by default on a string that
// is not valid UTF-8, so they pass through here before they enter an answer.
std::string text_of(const std::string& bytes) {
  return utf8_lossy(bytes);
}

}  // namespace

// Trims both ends but keeps inner blanks: " my box\n" gives "my box", and a name of blanks alone
// gives nullopt, which mirror_info writes as null.
std::optional<std::string> device_name(std::string_view host_name) {
  while (!host_name.empty() && is_blank(host_name.front())) host_name.remove_prefix(1);
  while (!host_name.empty() && is_blank(host_name.back())) host_name.remove_suffix(1);
  if (host_name.empty()) return std::nullopt;
  return std::string(host_name);
}

nlohmann::ordered_json mirror_info(const MirrorState& state, SyncRootRegistration& registration,
                                   const fs::path& root,
                                   const std::optional<std::string>& place_refusal,
                                   std::string_view host_name) {
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const std::string& name : entry_names(root)) names.push_back(text_of(name));
  const auto device = device_name(host_name);
  // Another provider's sync root holding the root; our own provider's name is no other.
  std::optional<std::string> around = registration.owner_name(root);
  if (around && *around == "TesselGrove") around.reset();
  return nlohmann::ordered_json{{"root", text_of(root.string())},
                                {"registered", registration.is_registered_as_ours(root)},
                                {"connected", state.is_connected()},
                                {"around", around ? nlohmann::ordered_json(text_of(*around))
                                                  : nlohmann::ordered_json(nullptr)},
                                {"place", place_refusal ? nlohmann::ordered_json(*place_refusal)
                                                        : nlohmann::ordered_json(nullptr)},
                                {"names", std::move(names)},
                                {"device", device ? nlohmann::ordered_json(text_of(*device))
                                                  : nlohmann::ordered_json(nullptr)}};
}

// The order matters: the detach is tried only after the root proves to be registered as ours, so
// another provider's mount is left alone.
bool clear_dead_mount(MirrorProvider& provider, const fs::path& root) {
  return provider.is_registered_as_ours(root) && provider.detach_dead_mount(root);
}

Result<void> register_mirror(MirrorProvider& provider, const fs::path& root,
                             std::string_view version) {
  (void)clear_dead_mount(provider, root);
  // Goes ahead whether or not a dead mount was detached; only the registration's own result
  // counts.
  if (auto registered = provider.register_root(root, version); !registered) {
    return Error{registered.error()};
  }
  std::error_code error;
  // A folder that already exists is no error here, so registering the same root again passes this
  // step.
  fs::create_directories(root / ".staging", error);
  if (error) return Error{"staging: " + error.message()};
  return {};
}

Result<void> connect_mirror(MirrorState& state, MirrorProvider& provider, const fs::path& root,
                            const fs::path& store, std::shared_ptr<FetchAsker> asker) {
  // The lambda holds references to this call's arguments, so it must run before connect_mirror
  // returns. It moves `asker` out, so it can serve one attempt only. The store is made first, and
  // a failure there ends the attempt before the provider is called.
  return state.connect([&]() -> Result<Connected> {
    std::error_code error;
    fs::create_directories(store, error);
    if (error) return Error{"file store: " + error.message()};
    return provider.connect(root, store, state.hints(), std::move(asker));
  });
}

Result<nlohmann::ordered_json> release_mirror(MirrorState& state,
                                              SyncRootRegistration& registration,
                                              const fs::path& root) {
  const std::size_t open = state.open_count();
  // Every entry of the staging folder counts but the layer's own leftovers of cut-short deletes,
  // which it sweeps by itself.
  std::size_t staged = 0;
  for (const std::string& name : entry_names(root / ".staging")) {
    // With ".tg-1" and "a" in the folder the count is 1, and the answer says "staging holds 1
    // entry".
    if (!name.starts_with(".tg-")) staged += 1;
  }
  // Both "kept" answers come before the first change, so the mirror stays connected and
  // registered. If shelves are open and entries are staged, only the open shelves are named.
  if (open > 0) {
    return nlohmann::ordered_json{{"kind", "kept"},
                                  {"why", std::to_string(open) + " shelf folder(s) still open"}};
  }
  if (staged > 0) {
    return nlohmann::ordered_json{
        {"kind", "kept"},
        {"why", "staging holds " + std::to_string(staged) + (staged == 1 ? " entry" : " entries")}};
  }
  // Asked after the two counts, so a root that is not registered still answers "kept" while
  // something is open or staged.
  if (!registration.is_registered_as_ours(root))
    return nlohmann::ordered_json{{"kind", "notRegistered"}};
  state.disconnect();
  if (auto gone = registration.unregister_sync_root(root); !gone) return Error{gone.error()};
  std::error_code ignored;
  // The staging folder goes first, since the root cannot be empty while it is there. If leftovers
  // keep either folder in place, the error is ignored and the answer is still "unregistered".
  fs::remove(root / ".staging", ignored);  // each only when empty
  fs::remove(root, ignored);
  return nlohmann::ordered_json{{"kind", "unregistered"}};
}

// The two counters are loaded one after the other, so they need not belong to the same moment.
nlohmann::ordered_json hints_json(const MirrorState& state) {
  return nlohmann::ordered_json{{"changes", state.hints()->changes.load()},
                                {"refused", state.hints()->refused.load()}};
}

Result<fs::path> reveal_target(const fs::path& root, const std::optional<std::string>& name) {
  if (!name) return root;
  const std::string& text = *name;
  // The name must be a single path component: ".." or "a/b" would lead elsewhere, and joining an
  // absolute path would replace the root. Both separators are refused on every platform. Whether
  // the folder exists is not checked.
  const bool plain = !text.empty() && text != "." && text != ".." &&
                     text.find_first_of("/\\") == std::string::npos &&
                     text.find('\0') == std::string::npos;
  if (!plain) return Error{"not a shelf folder: " + text};
  return root / text;
}

// False when there is no hydration service as well as when the service itself answers false;
// hydrate_refused works the same way.
bool hydrate(const MirrorState& state, std::uint64_t id) {
  const auto service = state.hydration_service();
  return service && service->serve(id);
}

bool hydrate_refused(const MirrorState& state, std::uint64_t id, bool offline) {
  const auto service = state.hydration_service();
  return service && service->refuse(id, offline);
}

nlohmann::ordered_json fetch_payload(const FetchRequest& request) {
  return nlohmann::ordered_json{{"id", request.id},
                                {"folder", request.folder},
                                {"sha256", request.sha256},
                                {"size", request.size}};
}

}  // namespace tg::mirror_shell
