#pragma once

// The hydration service of one connection: answers the filter's requests for a placeholder's
// bytes from the stored files, or records a pending fetch and asks the page; the page answers
// with `serve` or `refuse`. A keeper keeps pending fetches alive and refuses those older than
// 1800 seconds. Dehydration requests are decided here too: a file may drop its bytes only when
// the stored files hold exactly those bytes.
//
//   ask ──stored──────────────────────────────> serving ──done──> answered
//    │                                            │ └─stored copy wrong: set aside─┐
//    └─not stored──> pending ──serve──> serving   └─failed──> failed              │
//                      │  ├─refuse / 1800 s──> failed                              │
//                      │  └─cancel──> dropped (nothing more is sent)               │
//                      └────────────────────<──── asked again (pending) <──────────┘
//
// Thread rule: every method may run on any thread, several at once. The pending map is the
// only shared state; its lock is never held while calling the asker, the filter or the disk.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "cloudfiles/filter.h"
#include "hydrate/fetch.h"
#include "hydrate/pool.h"
#include "sys/cloud_files.h"
#include "sys/handle.h"

namespace tg::mirror::hydrate {

using Clock = std::chrono::steady_clock;

// A request for a placeholder's bytes, as the fetch callback hands it over.
struct FetchCall {
  std::shared_ptr<cloudfiles::FilterConnection> connection;
  cloudfiles::RequestKeys keys;
  std::string identity;  // the placeholder's identity bytes
  std::uint64_t file_size = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::string> folder;     // the shelf folder; none outside one
  std::optional<std::uint32_t> session;  // the caller's session; none without one
  std::string path;                      // the file's path (the root joined with its names)
};

// A fetch being served or waiting for the page.
struct PendingFetch {
  std::string sha256;
  Clock::time_point asked_at;
  std::shared_ptr<cloudfiles::FilterConnection> connection;
  cloudfiles::RequestKeys keys;
  std::uint64_t file_size = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::string> folder;
  std::string path;
  int set_aside = 0;  // stored copies found wrong and moved aside for this fetch
};

// A request to drop a file's bytes, as the dehydration callback hands it over.
struct DehydrateCall {
  std::shared_ptr<cloudfiles::FilterConnection> connection;
  cloudfiles::RequestKeys keys;
  std::string path;  // the file's path below the connected root
  std::uint64_t file_id = 0;
  std::string identity;
};

struct HydratorOptions {
  // The clock fetch ages are read from.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // How often the keeper wakes; none: no keeper thread (tests turn it by hand).
  std::optional<std::chrono::milliseconds> keeper_every = std::chrono::seconds(15);
  // Where serving and dehydration run; none: the process's shared pool.
  WorkPool* pool = nullptr;
};

inline constexpr std::chrono::seconds kPendingLimit{1800};
inline constexpr int kMaxSetAside = 3;

class Hydrator : public std::enable_shared_from_this<Hydrator> {
 public:
  // Use `start_hydrator`.
  Hydrator(sys::Handle store, std::string store_path, std::shared_ptr<FetchAsker> asker,
           HydratorOptions options);
  ~Hydrator();
  Hydrator(const Hydrator&) = delete;
  Hydrator& operator=(const Hydrator&) = delete;

  // Answers the filter now (refused, or handed to a serving thread) or later (pending: the
  // page is asked). Never waits for the page or the disk beyond one look-up.
  void ask(FetchCall call);
  // Serves the pending fetch `id` from the stored files; false when none is pending.
  [[nodiscard]] bool serve(std::uint64_t id);
  // Fails the pending fetch `id` (network unavailable when offline); false when none is pending.
  [[nodiscard]] bool refuse(std::uint64_t id, bool offline);
  // Drops every pending fetch of the filter's `transfer` key; nothing is sent.
  void cancel(std::uint64_t connection_key, std::uint64_t transfer);
  // Decides a dehydration request on a worker and answers the filter.
  void dehydrate(DehydrateCall call);

  // One turn of the keeper: keeps every younger pending fetch alive and refuses those pending
  // for 1800 seconds or more.
  void keeper_turn();

  [[nodiscard]] std::size_t pending_count() const;
  // What the stored files hold under `identity`, looked up in the held folder.
  [[nodiscard]] sys::StoreProbe probe(std::string_view identity) const;
  [[nodiscard]] const std::string& store_path() const noexcept { return store_path_; }

  struct Keeper;

 private:
  friend Result<std::shared_ptr<Hydrator>> start_hydrator(const std::string&,
                                                          std::shared_ptr<FetchAsker>,
                                                          HydratorOptions);
  void spawn_serve(PendingFetch fetch);
  void serve_worker(PendingFetch fetch);
  // Records `fetch` as pending and asks the page; refuses it when nobody was told.
  void make_pending(PendingFetch fetch);
  WorkPool& pool() const noexcept;

  sys::Handle store_;
  std::string store_path_;
  std::shared_ptr<FetchAsker> asker_;
  HydratorOptions options_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, PendingFetch> pending_;
  std::shared_ptr<Keeper> keeper_;
};

// Starts the hydration service for the stored-bytes folder `store` (held open from here on,
// no link followed) with its keeper. Fails when the folder cannot be opened ("file store: {}")
// or the keeper cannot be started.
[[nodiscard]] Result<std::shared_ptr<Hydrator>> start_hydrator(const std::string& store,
                                                               std::shared_ptr<FetchAsker> asker,
                                                               HydratorOptions options = {});

// Fails a fetch with `status`; an answer the filter no longer takes is dropped.
void fail_fetch(const PendingFetch& fetch, std::uint32_t status);

}  // namespace tg::mirror::hydrate
