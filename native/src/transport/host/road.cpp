#include "transport/host/road.h"

#include <sys/random.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <system_error>

#include "transport/host/frames.h"
#include "transport/host/shared_slots.h"
#include "transport/mod/held.h"

namespace tg::transport::host {
namespace {

// The stand-ins for the results a host object's methods would give.
struct Refusal {
  int status;
  const char* name;
};
constexpr Refusal kMemberNotFound{404, "DISP_E_MEMBERNOTFOUND"};
constexpr Refusal kAccessDenied{403, "E_ACCESSDENIED"};
constexpr Refusal kBadParamCount{400, "DISP_E_BADPARAMCOUNT"};
constexpr Refusal kTypeMismatch{400, "DISP_E_TYPEMISMATCH"};
constexpr Refusal kInvalidArg{400, "E_INVALIDARG"};

constexpr const char* kNotBuiltYet = "the fast road is not built yet";

ResponseBody body_of(std::string_view text) {
  ResponseBody body;
  body.block.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return body;
}

RoadResponse text_response(int status, std::string_view text) {
  RoadResponse response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body = body_of(text);
  return response;
}

Result<std::string> random_token() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"no random numbers for the road's token"};
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (std::uint8_t b : bytes) {
    token += kDigits[b >> 4];
    token += kDigits[b & 15];
  }
  return token;
}

// The four ring arguments, in order: slot index, request length, request id, method code;
// beside them the generation's token.
enum class RingArgs { ok, count, type };

RingArgs parse_ring_args(std::string_view query, std::int64_t (&args)[4], std::string& token) {
  static constexpr std::string_view kNames[4] = {"slot", "len", "id", "method"};
  bool seen[4] = {};
  int count = 0;
  bool mismatch = false;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (key == "token") {
      token = value;
      continue;
    }
    int index = -1;
    for (int i = 0; i < 4; ++i) {
      if (key == kNames[i]) index = i;
    }
    if (index < 0 || seen[index]) return RingArgs::count;
    seen[index] = true;
    ++count;
    const char* end = value.data() + value.size();
    auto [at, error] = std::from_chars(value.data(), end, args[index]);
    if (error != std::errc() || at != end || value.empty()) mismatch = true;
  }
  if (count != 4) return RingArgs::count;
  return mismatch ? RingArgs::type : RingArgs::ok;
}

struct SlotTable {
  std::uint32_t generation;
  std::string token;
  HeldReplies* replies;
  // The generation's shared buffers, made by the first shared open; set once under the
  // current-table lock and never changed after.
  std::shared_ptr<SharedSlots> shared;

  SlotTable(std::uint32_t g, std::string t, HeldReplies* r)
      : generation(g), token(std::move(t)), replies(r) {}
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;
  // The end of a generation: whoever lets go last, on whichever thread.
  ~SlotTable() { replies->drop_source(generation); }
};

struct RingJob {
  std::shared_ptr<SlotTable> table;
  std::size_t slot = 0;
  std::uint32_t request_id = 0;
  TransportMethod method = TransportMethod::ping;
  std::vector<std::uint8_t> request;  // empty for a shared ring: the request lies in the slot
  std::size_t length = 0;
  std::unique_ptr<RoadResponder> responder;
  std::unique_ptr<SharedResponder> shared_responder;  // set for a shared ring
};

SharedAnswer refusal(const char* name) {
  return SharedAnswer{{}, name, {}};
}

}  // namespace

struct FastRoad::Core : std::enable_shared_from_this<FastRoad::Core> {
  explicit Core(RoadHooks h) : hooks(std::move(h)) {}

  RoadHooks hooks;

  // UI thread only.
  bool attached = false;
  std::vector<std::string> origins;
  std::string main_address;

  // The current slot table.
  mutable std::mutex table_lock;
  std::shared_ptr<SlotTable> table;
  std::atomic<std::uint32_t> generations{0};

  // The job channel: the UI thread sends while it has a sender, the workers receive.
  std::mutex queue_lock;
  std::condition_variable queue_ready;
  std::deque<RingJob> queue;
  bool has_sender = false;

  mutable std::mutex state_lock;
  std::optional<RoadStatus> state;

  std::atomic<std::uint64_t> dropped{0};

  void record(RoadStatus status) {
    std::lock_guard guard(state_lock);
    if (!state) state = std::move(status);  // the first word is the one that stays
  }

  void close_channel() {
    std::lock_guard guard(queue_lock);
    has_sender = false;
    queue.clear();
    queue_ready.notify_all();
  }

  bool page_allowed() const {
    if (!attached) return false;
    for (const auto& origin : origins) {
      if (main_address.starts_with(origin)) return true;
    }
    return false;
  }

  std::shared_ptr<SlotTable> current() const {
    std::lock_guard guard(table_lock);
    return table;
  }

  void work() {
    for (;;) {
      RingJob job;
      {
        std::unique_lock guard(queue_lock);
        queue_ready.wait(guard, [&] { return !queue.empty() || !has_sender; });
        if (queue.empty()) return;  // no sender left
        job = std::move(queue.front());
        queue.pop_front();
      }
      const std::uint32_t generation = job.table->generation;
      if (job.shared_responder) {
        serve_shared(std::move(job));
        continue;
      }
      auto outcome = std::make_shared<RingOutcome>(serve_ring(
          *hooks.app, generation, kSlotCaps[job.slot], job.request_id, job.method, job.request));
      job.table.reset();  // may end the generation, dropping what it held
      job.request = {};
      auto responder = std::make_shared<std::unique_ptr<RoadResponder>>(std::move(job.responder));
      // The UI thread decides: the page may have gone while the request was served.
      const bool queued =
          hooks.run_on_ui([self = shared_from_this(), generation, outcome, responder] {
            self->post_frame(generation, std::move(*outcome), std::move(*responder));
          });
      if (!queued) dropped.fetch_add(1);
    }
  }

  // A worker. The request is copied out of the shared slot before it is read: the page's
  // process can write there at any moment, and a field checked must stay what it was.
  void serve_shared(RingJob job) {
    const std::uint32_t generation = job.table->generation;
    std::uint8_t* slot = job.table->shared->memory(job.slot);
    SlotOutcome outcome;
    try {
      std::vector<std::uint8_t> request(slot, slot + job.length);
      outcome = serve_into_slot(*hooks.app, generation, slot, kSlotCaps[job.slot], job.request_id,
                                job.method, request);
    } catch (...) {
      outcome.error = kFailedInShell;
    }
    job.table.reset();
    auto responder =
        std::make_shared<std::unique_ptr<SharedResponder>>(std::move(job.shared_responder));
    const bool queued =
        hooks.run_on_ui([self = shared_from_this(), generation, outcome, responder] {
          const auto live = self->current();
          if (!live || live->generation != generation) {
            self->dropped.fetch_add(1);
            return;  // the page that rang is gone
          }
          if (outcome.error) {
            (*responder)->respond(SharedAnswer{{}, *outcome.error, {}});
          } else {
            (*responder)->respond(SharedAnswer{{outcome.len, outcome.total}, {}, {}});
          }
        });
    if (!queued) dropped.fetch_add(1);
  }

  // UI thread.
  void post_frame(std::uint32_t generation, RingOutcome outcome,
                  std::unique_ptr<RoadResponder> responder) {
    const auto live = current();
    if (!live || live->generation != generation || outcome.frame.empty()) {
      dropped.fetch_add(1);
      return;  // the responder goes unanswered: the page that rang is gone
    }
    RoadResponse response;
    response.body = std::move(outcome.body);
    responder->respond(std::move(response));
  }

  // UI thread.
  void init(const RoadCall& call, RoadResponder& responder) {
    if (!call.body.empty() || !call.query.empty()) {
      responder.respond(text_response(kBadParamCount.status, kBadParamCount.name));
      return;
    }
    std::shared_ptr<SlotTable> live;
    {
      std::lock_guard guard(table_lock);
      if (!table) {
        auto token = random_token();
        if (!token) {
          responder.respond(text_response(500, token.error()));
          return;
        }
        table = std::make_shared<SlotTable>(generations.fetch_add(1) + 1, std::move(*token),
                                            &hooks.app->held_replies());
      }
      live = table;
    }
    std::string notices;
    for (std::size_t slot = 0; slot < kSlotCaps.size(); ++slot) {
      notices += slot_notice(live->generation, slot, kSlotCaps[slot]);
    }
    RoadResponse response;
    response.content_type = "application/json";
    response.headers.emplace_back(std::string(kTokenHeader), live->token);
    response.body = body_of(notices);
    responder.respond(std::move(response));
  }

  // UI thread. The page's shared buffers for the current generation, made on first use: the
  // generation (made now when there is none) and its token are the carrier's own.
  void shared_open(SharedResponder& responder) {
    std::shared_ptr<SlotTable> live;
    {
      std::lock_guard guard(table_lock);
      if (!table) {
        auto token = random_token();
        if (!token) return responder.respond(refusal("E_OUTOFMEMORY"));
        table = std::make_shared<SlotTable>(generations.fetch_add(1) + 1, std::move(*token),
                                            &hooks.app->held_replies());
      }
      if (!table->shared) {
        auto made = SharedSlots::make();
        if (!made) return responder.respond(SharedAnswer{{}, made.error(), {}});
        table->shared = std::move(*made);
      }
      live = table;
    }
    SharedAnswer answer;
    answer.numbers.push_back(live->generation);
    for (std::size_t slot = 0; slot < kSlotCaps.size(); ++slot) {
      answer.numbers.push_back(kSlotCaps[slot]);
      answer.fds.push_back(live->shared->fd(slot));
    }
    answer.text = live->token;
    responder.respond(std::move(answer));
  }

  // UI thread. The same rules as a ring over the carrier; the request already lies in the slot.
  void shared_ring(const SharedCall& call, std::unique_ptr<SharedResponder> responder) {
    if (call.numbers.size() != 5) return responder->respond(refusal(kBadParamCount.name));
    const auto& n = call.numbers;
    auto live = current();
    if (!live || !live->shared || n[0] != live->generation || call.text != live->token) {
      return responder->respond(refusal(kAccessDenied.name));
    }
    const std::uint64_t slot = n[1], length = n[2], id = n[3];
    const auto method = method_from_code(n[4]);
    if (slot >= kSlotCaps.size() || length > kSlotCaps[slot] || id > 0xFFFFFFFFull || !method) {
      return responder->respond(refusal(kInvalidArg.name));
    }
    std::lock_guard guard(queue_lock);
    if (!has_sender) return responder->respond(refusal(kAccessDenied.name));
    RingJob job;
    job.table = std::move(live);
    job.slot = static_cast<std::size_t>(slot);
    job.request_id = static_cast<std::uint32_t>(id);
    job.method = *method;
    job.length = static_cast<std::size_t>(length);
    job.shared_responder = std::move(responder);
    queue.push_back(std::move(job));
    queue_ready.notify_one();
  }

  // UI thread.
  void ring(RoadCall& call, std::unique_ptr<RoadResponder> responder) {
    std::int64_t args[4] = {};
    std::string token;
    switch (parse_ring_args(call.query, args, token)) {
      case RingArgs::count:
        return responder->respond(text_response(kBadParamCount.status, kBadParamCount.name));
      case RingArgs::type:
        return responder->respond(text_response(kTypeMismatch.status, kTypeMismatch.name));
      case RingArgs::ok:
        break;
    }
    auto live = current();
    // Only the document that called init holds the token: it stands in for the host
    // object that only the allowed top-level document could see.
    if (!live || token != live->token) {
      return responder->respond(text_response(kAccessDenied.status, kAccessDenied.name));
    }
    const auto [slot, length, id, code] = args;
    const auto method = method_from_code(static_cast<std::uint64_t>(code));
    const bool valid =
        slot >= 0 && slot < static_cast<std::int64_t>(kSlotCaps.size()) && length >= 0 &&
        static_cast<std::uint64_t>(length) <= kSlotCaps[static_cast<std::size_t>(slot)] &&
        id >= 0 && id <= 0xFFFFFFFFll && code >= 0 && method &&
        static_cast<std::uint64_t>(length) == call.body.size();
    if (!valid) return responder->respond(text_response(kInvalidArg.status, kInvalidArg.name));
    std::lock_guard guard(queue_lock);
    if (!has_sender) {
      return responder->respond(text_response(kAccessDenied.status, kAccessDenied.name));
    }
    RingJob job;
    job.table = std::move(live);
    job.slot = static_cast<std::size_t>(slot);
    job.request_id = static_cast<std::uint32_t>(id);
    job.method = *method;
    job.request = std::move(call.body);
    job.responder = std::move(responder);
    queue.push_back(std::move(job));
    queue_ready.notify_one();
  }
};

nlohmann::ordered_json transport_info_json(const RoadStatus& status) {
  nlohmann::ordered_json info;
  info["fast"] = status.fast;
  if (status.fast) {
    info["whyNot"] = nullptr;
  } else {
    info["whyNot"] = status.why_not.value_or(kNotBuiltYet);
  }
  info["slotCaps"] = kSlotCaps;
  info["pageMax"] = kPageSize;
  // The scheme carrier is always there; shared buffers, when the page's process can map them.
  info["carrier"] = status.fast ? nlohmann::ordered_json("scheme") : nullptr;
  info["route"] = status.fast ? nlohmann::ordered_json(kRoadRoute) : nullptr;
  return info;
}

std::vector<std::string> allowed_origins(std::string_view app_origin, std::string_view dev_origin) {
  auto canonical = [](std::string_view origin) {
    std::string text(origin);
    if (!text.ends_with('/')) text += '/';
    return text;
  };
  std::vector<std::string> origins = {canonical(app_origin)};
#if TG_DEBUG_BUILD
  if (!dev_origin.empty()) origins.push_back(canonical(dev_origin));
#else
  (void)dev_origin;  // a release build never serves the road to a development page
#endif
  return origins;
}

Result<std::thread> start_std_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& failure) {
    return Error{std::string("failed to spawn thread: ") + failure.code().message()};
  }
}

FastRoad::FastRoad(RoadHooks hooks) : core_(std::make_shared<Core>(std::move(hooks))) {
  if (!core_->hooks.start_thread) core_->hooks.start_thread = &start_std_thread;
}

FastRoad::~FastRoad() {
  core_->close_channel();
  for (auto& worker : workers_) worker.join();
}

void FastRoad::start(bool has_main_window, std::vector<std::string> origins) {
  if (!has_main_window) return core_->record({false, "no main window"});
  core_->origins = std::move(origins);
  {
    std::lock_guard guard(core_->queue_lock);
    core_->has_sender = true;
  }
  for (int i = 0; i < 3; ++i) {
    auto worker = core_->hooks.start_thread([core = core_.get()] { core->work(); });
    if (!worker) {
      // A machine out of threads keeps the invoke road; the page learns why from
      // transport_info instead of the program ending.
      core_->close_channel();
      return core_->record({false, worker.error()});
    }
    workers_.push_back(std::move(*worker));
  }
  core_->attached = true;
  core_->record({true, std::nullopt});
}

void FastRoad::record_failure(std::string why) {
  core_->attached = false;
  core_->record({false, std::move(why)});
}

void FastRoad::on_call(RoadCall call, std::unique_ptr<RoadResponder> responder) {
  Core& core = *core_;
  if (call.http_method != "POST") {
    return responder->respond(text_response(kMemberNotFound.status, kMemberNotFound.name));
  }
  if (call.window_label != "main" || !call.trusted || !core.page_allowed()) {
    return responder->respond(text_response(kAccessDenied.status, kAccessDenied.name));
  }
  if (call.name == "init") return core.init(call, *responder);
  if (call.name == "ring") return core.ring(call, std::move(responder));
  if (call.name == "ping") {
    if (!call.body.empty() || !call.query.empty()) {
      return responder->respond(text_response(kBadParamCount.status, kBadParamCount.name));
    }
    return responder->respond(text_response(200, "1"));
  }
  responder->respond(text_response(kMemberNotFound.status, kMemberNotFound.name));
}

void FastRoad::on_shared_open(const SharedCall& call, SharedResponder& responder) {
  if (call.window_label != "main" || !call.trusted || !core_->page_allowed() ||
      !call.numbers.empty()) {
    return responder.respond(refusal(kAccessDenied.name));
  }
  core_->shared_open(responder);
}

void FastRoad::on_shared_ring(const SharedCall& call, std::unique_ptr<SharedResponder> responder) {
  if (call.window_label != "main" || !call.trusted || !core_->page_allowed()) {
    return responder->respond(refusal(kAccessDenied.name));
  }
  core_->shared_ring(call, std::move(responder));
}

void FastRoad::on_main_address(std::string address) {
  core_->main_address = std::move(address);
}

void FastRoad::end_generation() {
  std::shared_ptr<SlotTable> ended;
  {
    std::lock_guard guard(core_->table_lock);
    ended = std::move(core_->table);
  }
  // `ended` lets go here, after the lock: when no request still uses the table, its held
  // replies go now; otherwise the last request to finish drops them.
}

RoadStatus FastRoad::status() const {
  std::lock_guard guard(core_->state_lock);
  return core_->state.value_or(RoadStatus{false, kNotBuiltYet});
}

std::optional<std::uint32_t> FastRoad::current_generation() const {
  auto live = core_->current();
  if (!live) return std::nullopt;
  return live->generation;
}

std::uint64_t FastRoad::frames_dropped() const {
  return core_->dropped.load();
}

}  // namespace tg::transport::host
