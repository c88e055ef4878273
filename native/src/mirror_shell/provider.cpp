#include "mirror_shell/provider.h"

#include <atomic>

namespace tg::mirror_shell {
namespace {

class NoConnection final : public SyncRootConnection {};

class StandInProvider final : public MirrorProvider {
 public:
  Result<void> register_root(const std::filesystem::path&, std::string_view) override { return {}; }
  Result<Connected> connect(const std::filesystem::path&, const std::filesystem::path&,
                            std::shared_ptr<mirror::watch::ChangeCounters>,
                            std::shared_ptr<FetchAsker> asker) override {
    return Connected{std::make_unique<NoConnection>(),
                     std::make_shared<PendingFetches>(std::move(asker))};
  }
};

}  // namespace

std::uint64_t next_fetch_id() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::optional<std::uint64_t> PendingFetches::ask(std::string folder, std::string sha256,
                                                 std::uint64_t size) {
  FetchRequest request{next_fetch_id(), std::move(folder), std::move(sha256), size};
  const std::uint64_t id = request.id;
  {
    const std::lock_guard lock(mutex_);
    pending_.emplace(id, request);
  }
  if (asker_ && asker_->ask(request)) return id;
  (void)take(id);
  return std::nullopt;
}

bool PendingFetches::take(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  return pending_.erase(id) == 1;
}

MirrorProvider& system_mirror_provider() {
  static StandInProvider provider;
  return provider;
}

}  // namespace tg::mirror_shell
