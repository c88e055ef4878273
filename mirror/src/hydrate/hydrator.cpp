/*
 * Turns each request for a placeholder's bytes into a transfer run on a pool thread, an entry in
 * the pending map, or a failure status sent back over its connection. A pending fetch leaves the
 * map under the lock before anyone acts on it, so of a serve, a refusal and an expiry that race
 * for one id, one gets it and the others find nothing. Calls to the filter, the asker and the disk
 * come after the lock is released. Work queued on the pool holds a strong reference to the
 * service, while the keeper thread holds a weak one and so does not prolong its life between
 * turns.
 */
#include "hydrate/hydrator.h"

#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

#include "hydrate/dehydrate.h"
#include "hydrate/status.h"
#include "hydrate/transfer.h"
#include "sys/cloud_files.h"
#include "watch/quiet_writes.h"

namespace tg::mirror::hydrate {

// The keeper thread's share: it holds the `Hydrator` only weakly, and the `Hydrator` wakes it
// when it goes, so the thread ends at once rather than at its next turn.
struct Hydrator::Keeper {
  std::mutex mutex;
  std::condition_variable wake;
  // Read and written under `mutex`, so a stop set just before the thread goes to sleep is not
  // missed.
  bool stop = false;
};

namespace {

void keeper_loop(const std::weak_ptr<Hydrator>& weak,
                 const std::shared_ptr<Hydrator::Keeper>& keeper, std::chrono::milliseconds every) {
  for (;;) {
    {
      std::unique_lock lock(keeper->mutex);
      // True means stop was set and false means `every` ran out, so the first turn comes one full
      // interval after the start.
      if (keeper->wake.wait_for(lock, every, [&] { return keeper->stop; })) return;
    }
    // Strong for this one turn. If the last other owner lets go meanwhile, the destructor runs on
    // this thread at the end of the pass and locks the keeper's mutex, which is why the wait's
    // lock has its own scope. The next wait then sees the stop and returns.
    const std::shared_ptr<Hydrator> hydrator = weak.lock();
    if (!hydrator) return;
    hydrator->keeper_turn();
  }
}

}  // namespace

void fail_fetch(const PendingFetch& fetch, std::uint32_t status) {
  if (fetch.connection) fetch.connection->fail(fetch.keys, status);
}

Hydrator::Hydrator(sys::Handle store, std::string store_path, std::shared_ptr<FetchAsker> asker,
                   HydratorOptions options)
    : store_(std::move(store)),
      store_path_(std::move(store_path)),
      asker_(std::move(asker)),
      options_(std::move(options)) {}

Hydrator::~Hydrator() {
  if (keeper_) {
    const std::lock_guard lock(keeper_->mutex);
    keeper_->stop = true;
    keeper_->wake.notify_all();
  }
}

// The pool in the options is borrowed, not owned: it has to outlive this object.
WorkPool& Hydrator::pool() const noexcept {
  return options_.pool != nullptr ? *options_.pool : shared_work_pool();
}

void Hydrator::ask(FetchCall call) {
  PendingFetch fetch{std::move(call.identity),
                     options_.now(),
                     std::move(call.connection),
                     call.keys,
                     call.file_size,
                     call.offset,
                     call.length,
                     std::move(call.folder),
                     std::move(call.path),
                     0};
  // A request without a session passes; only a known session of 0 is turned away.
  if (call.session && *call.session == 0) {
    fail_fetch(fetch, status_of(Verdict::session_zero));
    return;
  }
  if (!is_identity(fetch.sha256)) {
    fail_fetch(fetch, status_of(Verdict::no_identity));
    return;
  }
  // Served at once when the stored files hold an entry of that name, whatever its kind: the
  // serving thread checks what it is.
  if (sys::SysResult<sys::Handle> stored =
          sys::open_entry_at(store_, fetch.sha256, sys::OpenMode::attributes)) {
    spawn_serve(std::move(fetch));
    return;
  }
  make_pending(std::move(fetch));
}

void Hydrator::make_pending(PendingFetch fetch) {
  const std::uint64_t id = next_fetch_id();
  std::optional<FetchRequest> request;
  if (fetch.folder) request = FetchRequest{id, *fetch.folder, fetch.sha256, fetch.file_size};
  {
    // Recorded before the asker is called, because the page's answer may arrive on another thread
    // before `ask` returns and must find the id.
    const std::lock_guard lock(mutex_);
    pending_.emplace(id, std::move(fetch));
  }
  const bool told = request && asker_ && asker_->ask(*request);
  // Goes through `refuse` rather than failing directly, so an entry already cancelled or expired
  // is not answered again.
  if (!told) (void)refuse(id, false);
}

bool Hydrator::serve(std::uint64_t id) {
  std::optional<PendingFetch> fetch;
  {
    const std::lock_guard lock(mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return false;
    // Moved out and erased in one locked step, which makes this call the fetch's sole owner.
    fetch = std::move(found->second);
    pending_.erase(found);
  }
  spawn_serve(std::move(*fetch));
  return true;
}

bool Hydrator::refuse(std::uint64_t id, bool offline) {
  std::optional<PendingFetch> fetch;
  {
    const std::lock_guard lock(mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return false;
    fetch = std::move(found->second);
    pending_.erase(found);
  }
  fail_fetch(*fetch, status_of(offline ? Verdict::refused_offline : Verdict::refused));
  return true;
}

void Hydrator::cancel(std::uint64_t connection_key, std::uint64_t transfer) {
  const std::lock_guard lock(mutex_);
  std::erase_if(pending_, [&](const auto& entry) {
    const PendingFetch& fetch = entry.second;
    // Transfer keys are compared together with the connection's key; a fetch without a connection
    // matches on the transfer key alone. Fetches already handed to a worker are no longer in the
    // map and run on.
    return fetch.keys.transfer == transfer &&
           (!fetch.connection || fetch.connection->connection_key() == connection_key);
  });
}

void Hydrator::spawn_serve(PendingFetch fetch) {
  auto self = shared_from_this();
  // Shared because a `std::function` must be copyable, and because the fetch is still needed here
  // to fail it when the pool takes no task.
  auto shared = std::make_shared<PendingFetch>(std::move(fetch));
  if (!pool().submit([self, shared] { self->serve_worker(std::move(*shared)); })) {
    // No thread could run it: this one request fails, nothing else does.
    fail_fetch(*shared, status_of(Verdict::serving_failed));
  }
}

void Hydrator::serve_worker(PendingFetch fetch) {
  StoreRead read;
  read.store = &store_;
  read.sha256 = fetch.sha256;
  read.file_size = fetch.file_size;
  read.offset = fetch.offset;
  read.length = fetch.length;
  read.progress = [&] {
    if (fetch.connection) fetch.connection->report_progress(fetch.keys, fetch.file_size, 0);
  };
  // An empty optional tells the transfer to go on; a text stops it and becomes its failure.
  read.send = [&](std::span<const std::byte> bytes,
                  std::uint64_t offset) -> std::optional<std::string> {
    if (!fetch.connection) return std::string("no connection");
    cloudfiles::CfResult<void> sent = fetch.connection->transfer(fetch.keys, offset, bytes);
    if (sent) return std::nullopt;
    return std::system_category().message(sent.error().os_errno);
  };
  // The inner scope ends the quiet mark as soon as the transfer returns, before the fetch is asked
  // for again or failed.
  Result<std::uint64_t, StoreFailure> served = [&] {
    // The bytes, their flush and their record are the layer's own writes.
    const watch::QuietWrite quiet(fetch.path);
    return transfer_from_store(read);
  }();
  if (served) return;
  // With a limit of 3, bad copies one to three each lead to a new request, and a fourth fails the
  // fetch.
  if (served.error().set_aside && fetch.set_aside < kMaxSetAside) {
    // The stored copy was not the placeholder's bytes and is gone: the page fetches them again
    // while the request waits, instead of every open failing on the same bad copy.
    fetch.set_aside += 1;
    // The new wait gets its own 1800 seconds, under a new id.
    fetch.asked_at = options_.now();
    make_pending(std::move(fetch));
    return;
  }
  fail_fetch(fetch, status_of(Verdict::serving_failed));
}

void Hydrator::dehydrate(DehydrateCall call) {
  auto self = shared_from_this();
  auto shared = std::make_shared<DehydrateCall>(std::move(call));
  // Captures nothing and takes the request as an argument, so the same code answers from the
  // worker and, when nothing was queued, from the calling thread.
  const auto answer = [](const DehydrateCall& request, bool allowed) {
    if (!request.connection) return;
    // The filter drops the bytes on a success: the layer's own change.
    const watch::QuietWrite quiet(request.path);
    request.connection->ack_dehydrate(
        request.keys, status_of(allowed ? Verdict::dehydrate_allowed : Verdict::dehydrate_denied),
        request.identity);
  };
  const bool queued = pool().submit([self, shared, answer] {
    const DehydrateCall& request = *shared;
    const bool allowed =
        may_dehydrate(request.path, request.file_id, request.identity,
                      [&](std::string_view identity) { return self->probe(identity); });
    answer(request, allowed);
  });
  // Undecided counts as denied, so the file keeps its bytes.
  if (!queued) answer(*shared, false);
}

void Hydrator::keeper_turn() {
  const Clock::time_point now = options_.now();
  std::vector<PendingFetch> alive;
  std::vector<std::uint64_t> old;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, fetch] : pending_) {
      // Cut to whole seconds: 1799.9 counts as 1799 and stays alive, 1800.0 is expired.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - fetch.asked_at);
      if (age < kPendingLimit) {
        // Copied, so the connection stays alive for the report below even if the entry is taken
        // once the lock is released.
        alive.push_back(fetch);
      } else {
        old.push_back(id);
      }
    }
  }
  for (const PendingFetch& fetch : alive) {
    if (fetch.connection) fetch.connection->report_progress(fetch.keys, fetch.file_size, 0);
  }
  for (const std::uint64_t id : old) {
    std::optional<PendingFetch> fetch;
    {
      const std::lock_guard lock(mutex_);
      const auto found = pending_.find(id);
      // Served, refused or cancelled since the ids were gathered: whoever took it has dealt with
      // it.
      if (found == pending_.end()) continue;
      fetch = std::move(found->second);
      pending_.erase(found);
    }
    fail_fetch(*fetch, status_of(Verdict::expired));
  }
}

sys::StoreProbe Hydrator::probe(std::string_view identity) const {
  sys::SysResult<sys::Handle> entry =
      sys::open_entry_at(store_, identity, sys::OpenMode::attributes);
  // A failed open or stat gives a default probe instead of an error.
  if (!entry) return {};
  sys::SysResult<sys::EntryStat> stat = sys::stat_entry(*entry);
  if (!stat) return {};
  return sys::StoreProbe{stat->is_file, stat->size};
}

std::size_t Hydrator::pending_count() const {
  const std::lock_guard lock(mutex_);
  return pending_.size();
}

Result<std::shared_ptr<Hydrator>> start_hydrator(const std::string& store,
                                                 std::shared_ptr<FetchAsker> asker,
                                                 HydratorOptions options) {
  sys::SysResult<sys::Handle> folder = sys::open_entry(store, sys::OpenMode::folder);
  if (!folder) return Error{"file store: " + folder.error().message()};
  // Read before `options` is moved into the service below.
  const std::optional<std::chrono::milliseconds> every = options.keeper_every;
  auto hydrator = std::make_shared<Hydrator>(std::move(folder).value(), store, std::move(asker),
                                             std::move(options));
  if (every) {
    auto keeper = std::make_shared<Hydrator::Keeper>();
    try {
      std::thread(keeper_loop, std::weak_ptr<Hydrator>(hydrator), keeper, *every).detach();
    } catch (const std::system_error&) {
      return Error{"failed to spawn thread"};
    }
    // Set only once the thread runs; after a failed start the destructor finds no keeper to wake.
    hydrator->keeper_ = std::move(keeper);
  }
  return hydrator;
}

}  // namespace tg::mirror::hydrate
