/*
 * Joins the mirror's commands to the placeholder layer. The provider keeps no state of its own:
 * each registration call finds the user's places and opens the records afresh, while connecting
 * starts a hydrator, hands it to the new connection and wraps both behind the interfaces the
 * commands know. PendingFetches stands apart from that: asking fills a table keyed by id, and
 * serving or refusing empties it, all under one mutex.
 */
#include "mirror_shell/provider.h"

#include "cloudfiles/filter.h"
#include "cloudfiles/sync_roots.h"
#include "hydrate/connection.h"
#include "hydrate/hydrator.h"
#include "sync_root/sync_root.h"

namespace tg::mirror_shell {
namespace {

namespace sync_root = mirror::sync_root;
namespace hydrate = mirror::hydrate;

constexpr std::string_view kDisplayName = "Tessel Grove";
// The freedesktop icon name of a documents folder stands in for the platform's icon resource.
constexpr std::string_view kIcon = "folder-documents";

// Sole owner of the placeholder layer's connection, so destroying this wrapper drops the
// connection too.
class LiveConnection final : public SyncRootConnection {
 public:
  explicit LiveConnection(std::unique_ptr<hydrate::SyncRootConnection> connection)
      : connection_(std::move(connection)) {}
  bool mounted() const override { return connection_->mounted(); }

 private:
  std::unique_ptr<hydrate::SyncRootConnection> connection_;
};

// Holds the hydrator by shared pointer, so a page answer that fetched its reference from
// MirrorState can finish even if a disconnect runs meanwhile.
class LiveHydration final : public HydrationService {
 public:
  explicit LiveHydration(std::shared_ptr<hydrate::Hydrator> hydrator)
      : hydrator_(std::move(hydrator)) {}
  bool serve(std::uint64_t id) override { return hydrator_->serve(id); }
  bool refuse(std::uint64_t id, bool offline) override { return hydrator_->refuse(id, offline); }

 private:
  std::shared_ptr<hydrate::Hydrator> hydrator_;
};

// The user's sync-root records (under $XDG_DATA_HOME), the file managers' bookmark line, the
// filter's mount and the hydration service.
class UserProvider final : public MirrorProvider {
 public:
  Result<void> register_root(const std::filesystem::path& root, std::string_view version) override {
    Result<cloudfiles::Places> places = cloudfiles::default_places();
    if (!places) return Error{places.error()};
    cloudfiles::SyncRoots roots(*places);
    return sync_root::register_sync_root(roots, root.string(), kDisplayName, kIcon, version);
  }
  Result<void> unregister_sync_root(const std::filesystem::path& root) override {
    Result<cloudfiles::Places> places = cloudfiles::default_places();
    if (!places) return Error{places.error()};
    cloudfiles::SyncRoots roots(*places);
    return sync_root::unregister_sync_root(roots, root.string());
  }
  bool is_registered_as_ours(const std::filesystem::path& root) override {
    Result<cloudfiles::Places> places = cloudfiles::default_places();
    // False also covers places that could not be found; the error text is dropped, as the return
    // type has no room for it.
    if (!places) return false;
    const cloudfiles::SyncRoots roots(*places);
    return sync_root::is_registered_as_ours(roots, root.string());
  }
  std::optional<std::string> owner_name(const std::filesystem::path& root) override {
    Result<cloudfiles::Places> places = cloudfiles::default_places();
    // None therefore means either that nobody holds the root or that the places are unknown.
    if (!places) return std::nullopt;
    const cloudfiles::SyncRoots roots(*places);
    return sync_root::folder_owner_name(roots, root.string());
  }
  Result<void> check_root(const std::filesystem::path& root) override {
    Result<cloudfiles::Places> places = cloudfiles::default_places();
    if (!places) return Error{places.error()};
    const cloudfiles::SyncRoots roots(*places);
    return sync_root::check_mirror_folder(roots, root.string());
  }
  bool detach_dead_mount(const std::filesystem::path& root) override {
    // A root another process holds is never touched: its mount is that process's. The lock is
    // held while the mount is looked at, so no provider can connect meanwhile.
    Result<cloudfiles::Places> places = cloudfiles::default_places();
    if (!places) return false;
    // The result needs a name: it keeps the lock until the function returns, whereas a temporary
    // would let go at the end of this statement, before the mount is looked at.
    const auto held = cloudfiles::SyncRoots(*places).connect(root.string());
    if (!held) return false;
    cloudfiles::CfResult<bool> detached = cloudfiles::detach_dead_mount(root.string());
    // False covers both a failed detach and a root with no dead mount.
    return detached && *detached;
  }
  Result<Connected> connect(const std::filesystem::path& root, const std::filesystem::path& store,
                            std::shared_ptr<mirror::watch::ChangeCounters> hints,
                            std::shared_ptr<FetchAsker> asker) override {
    // The hydrator comes first because the connection is built around it; if it cannot start,
    // nothing has been connected yet.
    Result<std::shared_ptr<hydrate::Hydrator>> hydrator =
        hydrate::start_hydrator(store.string(), std::move(asker));
    if (!hydrator) return Error{hydrator.error()};
    // A failed connect lets the new service go with its keeper.
    Result<std::unique_ptr<hydrate::SyncRootConnection>> connection =
        hydrate::connect_sync_root(root.string(), std::move(hints), *hydrator);
    if (!connection) return Error{connection.error()};
    return Connected{std::make_unique<LiveConnection>(std::move(connection).value()),
                     std::make_shared<LiveHydration>(std::move(hydrator).value())};
  }
};

}  // namespace

std::optional<std::uint64_t> PendingFetches::ask(std::string folder, std::string sha256,
                                                 std::uint64_t size) {
  FetchRequest request{next_fetch_id(), std::move(folder), std::move(sha256), size};
  const std::uint64_t id = request.id;
  {
    // The fetch is recorded before the page is asked, since an answer may arrive on another thread
    // before ask returns and must find its id. The lock ends with this block, so such an answer
    // can take it. The table gets a copy, which leaves the request whole for the asker even if the
    // entry is already gone.
    const std::lock_guard lock(mutex_);
    pending_.emplace(id, request);
  }
  // Having no asker counts as a failed ask. Either way the entry is taken out again, so no fetch
  // waits for an answer that cannot come.
  if (asker_ && asker_->ask(request)) return id;
  (void)take(id);
  return std::nullopt;
}

bool PendingFetches::take(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  // Looking up and removing are one step under the lock, so of two answers to one id just one
  // wins: after serve(7) returned true, refuse(7, true) returns false.
  return pending_.erase(id) == 1;
}

MirrorProvider& system_mirror_provider() {
  // Built on the first call, which the language makes thread-safe, and kept until the program
  // exits, so callers may hold the reference.
  static UserProvider provider;
  return provider;
}

}  // namespace tg::mirror_shell
