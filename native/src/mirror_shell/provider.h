#pragma once

// The seam between the mirror's commands and the placeholder layer: registering the mirror
// root, connecting it (the layer's callbacks, watcher and hydration service), and the road by
// which the hydration service asks the page for contents it does not hold. The placeholder
// layer implements `MirrorProvider`; until it is in this build, `system_mirror_provider` is a
// stand-in that registers nothing and whose hydration service only keeps fetches pending.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "watch/change_counters.h"

namespace tg::mirror_shell {

// A fetch the page is asked for: contents the stored files do not hold yet.
struct FetchRequest {
  std::uint64_t id = 0;  // unique for the life of the process
  std::string folder;    // the shelf folder that holds the placeholder
  std::string sha256;    // the placeholder's content identity
  std::uint64_t size = 0;
};

// Tells the page about a fetch. Thread rule: any thread, several at once.
class FetchAsker {
 public:
  virtual ~FetchAsker() = default;
  // True when the request was handed on (not that anyone listens).
  [[nodiscard]] virtual bool ask(const FetchRequest& request) = 0;
};

// A fresh fetch id. Ids are drawn from one counter for the whole process, so an answer to a
// fetch of an earlier connection never names a fetch of a later one. Thread rule: any thread.
[[nodiscard]] std::uint64_t next_fetch_id() noexcept;

// The hydration service of one connection, as the page's answers reach it.
class HydrationService {
 public:
  virtual ~HydrationService() = default;
  // Serves the pending fetch `id` from the stored files; false when no such fetch is pending.
  [[nodiscard]] virtual bool serve(std::uint64_t id) = 0;
  // Fails the pending fetch `id` (as offline, or as a plain failure); false when none is pending.
  [[nodiscard]] virtual bool refuse(std::uint64_t id, bool offline) = 0;
};

// A live connection of the mirror root; dropping it disconnects (callbacks, watcher).
class SyncRootConnection {
 public:
  virtual ~SyncRootConnection() = default;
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

// This build's provider (the stand-in until the placeholder layer is in).
[[nodiscard]] MirrorProvider& system_mirror_provider();

}  // namespace tg::mirror_shell
