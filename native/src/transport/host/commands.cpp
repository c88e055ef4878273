/*
 * Binds the command names to their bodies. The stored-file commands read their arguments, look up
 * the data folder and do their work on the calling thread, and their results become JSON replies
 * or errors. `transport_call` carries raw bytes both ways instead: its request goes to the
 * blocking pool, and the command sleeps on a `TaskAnswer` until a `Finish` fills it in. That
 * hand-over holds only while the task alone keeps the `Finish` alive.
 */
#include "transport/host/commands.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "framework/task_pool.h"
#include "lib/data_folder.h"
#include "transport/host/attach.h"
#include "transport/mod/invoke.h"
#include "transport/mod/store_commands.h"

namespace tg::transport::host {
namespace {

using shell::CommandCall;

template <class T>
Result<fw::Reply> json_reply(Result<T> result) {
  if (!result) return Error{result.error()};
  return fw::Reply(fw::JsonValue(to_json(*result)));
}

// A success that carries no value is answered as JSON null, so the caller can still tell it from
// an error.
Result<fw::Reply> null_reply(Result<void> result) {
  if (!result) return Error{result.error()};
  return fw::Reply(fw::JsonValue(nullptr));
}

// Runs `body` with the data folder, or answers why there is none.
template <class F>
Result<fw::Reply> with_data_folder(CommandCall& call, F body) {
  auto folder = shell::app_folder(call.app);
  if (!folder) return Error{folder.error()};
  return body(*folder);
}

// One blocking task's answer, handed back to the command that waits for it. The task owns
// the only reference to its `Finish`, so a task the pool drops unrun still answers.
struct TaskAnswer {
  std::mutex lock;
  std::condition_variable ready;
  std::optional<Result<std::vector<std::uint8_t>>> answer;

  void set(Result<std::vector<std::uint8_t>> value) {
    std::lock_guard guard(lock);
    // The first answer stays. `Finish` calls this again from its destructor after a normal run,
    // and that late "cancelled" must not replace the real result.
    if (!answer) answer.emplace(std::move(value));
    ready.notify_all();
  }
};

class Finish {
 public:
  explicit Finish(std::shared_ptr<TaskAnswer> to) : to_(std::move(to)) {}
  Finish(const Finish&) = delete;
  Finish& operator=(const Finish&) = delete;
  // Runs when the last reference goes, whether the task ran or was dropped, so the waiting command
  // is woken either way.
  ~Finish() { to_->set(Error{"a task was cancelled"}); }
  void set(Result<std::vector<std::uint8_t>> value) { to_->set(std::move(value)); }

 private:
  std::shared_ptr<TaskAnswer> to_;
};

Result<fw::Reply> transport_call(CommandCall& call) {
  // A body that is not raw bytes goes on as nullopt, which leaves the answer to
  // `read_transport_call`.
  const auto* raw = std::get_if<fw::Bytes>(&call.body);
  auto request = read_transport_call(raw ? std::optional<Bytes>(Bytes(*raw)) : std::nullopt);
  if (!request) return Error{request.error()};
  TransportApp& app = shell_transport_app(call.app);
  // The disk work waits on a blocking task, never on the pool that runs commands. (Not the
  // pool's futures: g++ 12 at -O2 warns falsely inside std::packaged_task.)
  auto waiting = std::make_shared<TaskAnswer>();
  auto finish = std::make_shared<Finish>(waiting);
  call.app.blocking_pool().spawn([&app, finish, request = std::move(*request)] {
    try {
      finish->set(run_transport_call(app, request));
    } catch (const std::exception& failure) {
      finish->set(Error{std::string("a task failed: ") + failure.what()});
    }
  });
  // Gives up this command's own reference. If it were kept through the wait below, a task dropped
  // unrun would never destroy the `Finish`, and the wait would not end.
  finish.reset();
  std::unique_lock guard(waiting->lock);
  // The predicate covers an answer that was set before the wait began, as well as a spurious
  // wake-up.
  waiting->ready.wait(guard, [&] { return waiting->answer.has_value(); });
  if (!*waiting->answer) return Error{waiting->answer->error()};
  return fw::Reply(std::move(*waiting->answer).value());
}

}  // namespace

void register_transport_commands(shell::Dispatcher& dispatcher) {
  dispatcher.set_body("transport_info", [](CommandCall&) -> Result<fw::Reply> {
    return fw::Reply(transport_info_json(fast_road_status()));
  });
  dispatcher.set_body("transport_call", transport_call);
  dispatcher.set_body("files_open", [](CommandCall& call) {
    return with_data_folder(call,
                            [](const auto& folder) { return json_reply(files_open(folder)); });
  });
  dispatcher.set_body("files_stored", [](CommandCall& call) {
    return with_data_folder(call,
                            [](const auto& folder) { return json_reply(files_stored(folder)); });
  });
  dispatcher.set_body("files_room", [](CommandCall& call) {
    return with_data_folder(call,
                            [](const auto& folder) { return json_reply(files_room(folder)); });
  });
  // Both arguments are read before the folder is looked up, so a malformed call is reported as
  // such even when there is no data folder.
  dispatcher.set_body("files_remove", [](CommandCall& call) -> Result<fw::Reply> {
    const auto args = call.args();
    auto rels = args.get<std::vector<std::string>>("rels");
    if (!rels) return Error{rels.error()};
    // Two levels may be missing: the whole list, or the number of a single entry.
    auto listed_at = args.get<std::optional<std::vector<std::optional<std::uint64_t>>>>("listedAt");
    if (!listed_at) return Error{listed_at.error()};
    // Capturing by reference is fine here, because `with_data_folder` runs the body before it
    // returns.
    return with_data_folder(call, [&](const auto& folder) {
      return null_reply(files_remove(folder, *rels, *listed_at));
    });
  });
  dispatcher.set_body("files_touch", [](CommandCall& call) -> Result<fw::Reply> {
    auto rel = call.args().get<std::string>("rel");
    if (!rel) return Error{rel.error()};
    return with_data_folder(
        call, [&](const auto& folder) { return null_reply(files_touch(folder, *rel)); });
  });
}

}  // namespace tg::transport::host
