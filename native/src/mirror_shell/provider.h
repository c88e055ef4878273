#pragma once

// The seam between the mirror's commands and the placeholder layer: one interface for
// registering the mirror root, unregistering it, asking who owns it and whether it may be one,
// connecting it (the filter, its callbacks, the watcher and the hydration service), and the road
// by which the hydration service asks the page for contents it does not hold.
// `system_mirror_provider` is the placeholder layer's; tests give stand-ins.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "hydrate/fetch.h"
#include "watch/change_counters.h"

namespace tg::mirror_shell {

// The fetch road's types live with the hydration service.
using FetchRequest = mirror::hydrate::FetchRequest;
using FetchAsker = mirror::hydrate::FetchAsker;
using mirror::hydrate::next_fetch_id;

// The hydration service of one connection, as the page's answers reach it.
class HydrationService {
 public:
  virtual ~HydrationService() = default;
  // Serves the pending fetch `id` from the stored files; false when no such fetch is pending.
  [[nodiscard]] virtual bool serve(std::uint64_t id) = 0;
  // Fails the pending fetch `id` (as offline, or as a plain failure); false when none is pending.
  [[nodiscard]] virtual bool refuse(std::uint64_t id, bool offline) = 0;
};

// A live connection of the mirror root; dropping it disconnects (filter, callbacks, watcher).
class SyncRootConnection {
 public:
  virtual ~SyncRootConnection() = default;
  // True while the filter's mount stands over the root, so that other programs' opens reach
  // the hydration service (only then are files made placeholders).
  [[nodiscard]] virtual bool mounted() const { return false; }
};

struct Connected {
  std::unique_ptr<SyncRootConnection> connection;
  std::shared_ptr<HydrationService> hydration;
};

class MirrorProvider {
 public:
  virtual ~MirrorProvider() = default;
  // Registers `root` as this program's sync root (display name, icon, `version`).
  [[nodiscard]] virtual Result<void> register_root(const std::filesystem::path& root,
                                                   std::string_view version) = 0;
  // Removes the registration; refused while a provider is connected to the root.
  [[nodiscard]] virtual Result<void> unregister_sync_root(const std::filesystem::path& root) = 0;
  [[nodiscard]] virtual bool is_registered_as_ours(const std::filesystem::path& root) = 0;
  // The name of the provider whose sync root holds `root` (itself or a folder above); none
  // when no provider holds it.
  [[nodiscard]] virtual std::optional<std::string> owner_name(const std::filesystem::path& root) {
    (void)root;
    return std::nullopt;
  }
  // Whether `root` may be a mirror root; the refusal text otherwise.
  [[nodiscard]] virtual Result<void> check_root(const std::filesystem::path& root) {
    (void)root;
    return {};
  }
  // Detaches a mount of ours left at `root` by a process that died; true when there was one.
  virtual bool detach_dead_mount(const std::filesystem::path& root) {
    (void)root;
    return false;
  }
  // Connects `root`: the connection's callbacks and watcher count into `hints`; its hydration
  // service serves from `store` and asks the page through `asker`.
  [[nodiscard]] virtual Result<Connected> connect(
      const std::filesystem::path& root, const std::filesystem::path& store,
      std::shared_ptr<mirror::watch::ChangeCounters> hints, std::shared_ptr<FetchAsker> asker) = 0;
};

// Fetches waiting for the page's answer, by id: the bookkeeping every hydration service needs,
// and the whole of the stand-in's. Thread rule: any thread.
class PendingFetches final : public HydrationService {
 public:
  explicit PendingFetches(std::shared_ptr<FetchAsker> asker) : asker_(std::move(asker)) {}
  // Records a fetch under a fresh id and asks the page; answers the id, or nothing when the
  // asker could not hand it on (the fetch is then dropped at once).
  [[nodiscard]] std::optional<std::uint64_t> ask(std::string folder, std::string sha256,
                                                 std::uint64_t size);
  bool serve(std::uint64_t id) override { return take(id); }
  bool refuse(std::uint64_t id, bool) override { return take(id); }

 private:
  bool take(std::uint64_t id);
  std::shared_ptr<FetchAsker> asker_;
  std::mutex mutex_;
  std::map<std::uint64_t, FetchRequest> pending_;
};

// The registration half of the provider, by its older name.
using SyncRootRegistration = MirrorProvider;

// The placeholder layer's provider for this user: the sync-root records under $XDG_DATA_HOME,
// the filter's mount and the hydration service.
[[nodiscard]] MirrorProvider& system_mirror_provider();

}  // namespace tg::mirror_shell
