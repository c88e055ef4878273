#pragma once

// The fast road on WebKitGTK. WebKitGTK has no host objects and no shared buffers, so the road
// rides a scheme carrier: `init`, `ring` and `ping` are POSTs to a reserved route of the app's
// own origin; a ring's body is the request exactly as it would lie in its slot, and its answer
// is the frame followed by the answer's bytes. What the host object's visibility to the allowed
// top-level document did, the framework's trust of the call plus a random token per generation
// does: `init` hands the token out, and every ring must carry it.
//
// Generations: none at first; the first `init` of a page load makes generation g with its
// token; a navigation or a renderer crash of the main web view takes the table out, and the
// next `init` makes g + 1. A table taken out lives on while queued or running requests hold
// it; when the last lets go, its held replies are dropped. Frames of an ended or replaced
// generation are never posted.
//
//   page                    UI thread                          workers (3)
//   init ───────────────▶  checks, table g, 6 notices ──▶ page
//   ring(slot,len,id,m) ─▶  checks, queue job ─────────────▶  serve_request
//                           post only if g still current ◀──  frame + bytes
//
// Thread rule: each member says where it runs; the UI thread is the one that owns the main
// web view and calls `on_call` and `end_generation`.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "transport/host/ring.h"
#include "transport/mod/serve.h"

namespace tg::transport::host {

// The reserved route below the app's origin.
inline constexpr std::string_view kRoadRoute = "/__tg/road/";
// The header of init's answer that hands out the generation's token; each ring carries it
// back as its query's `token`.
inline constexpr std::string_view kTokenHeader = "X-TG-Road-Token";

// One call on the route, as the framework hands it over.
struct RoadCall {
  std::string window_label;  // of the web view that made it
  // The framework vouches that the top-level app document of that web view made the call
  // and that its origin, when it sent one, is the app's own.
  bool trusted = false;
  std::string http_method;
  std::string name;   // the path below the route: "init", "ring" or "ping"
  std::string query;  // without "?"
  std::vector<std::uint8_t> body;
};

struct RoadResponse {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  ResponseBody body;
};

// Answers one call, once. Thread rule: UI thread.
class RoadResponder {
 public:
  virtual ~RoadResponder() = default;
  virtual void respond(RoadResponse response) = 0;
};

// A call through the shared buffers, as the framework's web-process extension sends it for the
// page: `open` (no numbers) or `ring` (generation, slot, length, request id, method code, and
// the generation's token as text).
struct SharedCall {
  std::string window_label;
  bool trusted = false;  // the web view shows an app page now
  std::vector<std::uint64_t> numbers;
  std::string text;
};

// open: the generation and the six capacities, the token, and the six buffers' descriptors
// (borrowed: valid while the answer is given). ring: len and total, or an error text alone.
struct SharedAnswer {
  std::vector<std::uint64_t> numbers;
  std::string text;
  std::vector<int> fds;
};

// Answers one shared call, once. Thread rule: UI thread.
class SharedResponder {
 public:
  virtual ~SharedResponder() = default;
  virtual void respond(SharedAnswer answer) = 0;
};

using ThreadStarter = std::function<Result<std::thread>(std::function<void()>)>;

struct RoadHooks {
  TransportApp* app = nullptr;
  // Queues a task on the UI thread; false when the UI thread can no longer be asked.
  std::function<bool(std::function<void()>)> run_on_ui;
  // How a worker thread is started; tests make it fail.
  ThreadStarter start_thread;
};

// What `transport_info` reports: which road the page takes, over which carrier.
struct RoadStatus {
  bool fast = false;
  std::optional<std::string> why_not;
};

[[nodiscard]] nlohmann::ordered_json transport_info_json(const RoadStatus& status);

// The origins whose pages may use the road: the app's own, and the development page's only in
// a debug build. An address is allowed when its text starts with one of them, byte for byte.
[[nodiscard]] std::vector<std::string> allowed_origins(std::string_view app_origin,
                                                       std::string_view dev_origin);

class FastRoad {
 public:
  explicit FastRoad(RoadHooks hooks);
  ~FastRoad();
  FastRoad(const FastRoad&) = delete;
  FastRoad& operator=(const FastRoad&) = delete;

  // Starts the three workers and attaches to the main web view; every failure is recorded for
  // `status`, none ends the program. UI thread.
  void start(bool has_main_window, std::vector<std::string> origins);
  // Records a failure of the framework to attach the carrier. UI thread.
  void record_failure(std::string why);

  // UI thread.
  void on_call(RoadCall call, std::unique_ptr<RoadResponder> responder);
  // The shared buffers' two calls. UI thread.
  void on_shared_open(const SharedCall& call, SharedResponder& responder);
  void on_shared_ring(const SharedCall& call, std::unique_ptr<SharedResponder> responder);
  // The main web view now shows `address` (a committed navigation). UI thread.
  void on_main_address(std::string address);
  // The main web view's document is going or gone: navigation or renderer crash. UI thread.
  void end_generation();

  // Any thread.
  [[nodiscard]] RoadStatus status() const;
  // The generation of the current slot table, none between page loads. Any thread.
  [[nodiscard]] std::optional<std::uint32_t> current_generation() const;
  // Frames dropped because their generation had ended. Any thread.
  [[nodiscard]] std::uint64_t frames_dropped() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::vector<std::thread> workers_;
};

// A thread started with std::thread, its failure as a value.
[[nodiscard]] Result<std::thread> start_std_thread(std::function<void()> body);

}  // namespace tg::transport::host
