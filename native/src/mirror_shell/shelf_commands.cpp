/*
 * Binds the page's mirror commands to the functions that do the disk work, and hands the fast road
 * an object that answers its scans and disk operations. A command body reads its arguments one
 * after another, returns the first error it meets, then calls a worker function and turns the
 * result into a JSON reply. The commands meet in the app's one MirrorState: mirror_open puts a
 * folder there, mirror_close takes it out, and mirror_keep and the staging commands look it up and
 * pass on the error when the lookup fails. Commands that work on paths ask for the mirror root on
 * each call.
 */
#include "mirror_shell/shelf_commands.h"

#include <array>

#include "lib/commands.h"
#include "lib/data_folder.h"
#include "mirror_shell/erase_commands.h"
#include "mirror_shell/execute.h"
#include "mirror_shell/registration.h"
#include "mirror_shell/scan_answer.h"
#include "mirror_shell/staging_commands.h"
#include "staging/shelf_folder.h"
#include "staging/staging_list.h"
#include "transport/host/attach.h"
#include "watch/names.h"

namespace tg::mirror_shell {
namespace {

namespace fs = std::filesystem;

// Keeps a reference to the state, not a copy, so a request sees folders opened or closed after
// this object was made. The calls below are qualified with the namespace because the bare name
// would find the member function itself.
class ShelfRequests final : public transport::host::MirrorRequests {
 public:
  explicit ShelfRequests(MirrorState& state) : state_(state) {}
  Result<std::string> scan_shelf_folder(const std::string& folder,
                                        const std::optional<std::string>& root_id,
                                        const std::optional<std::string>& known) override {
    return mirror_shell::scan_shelf_folder(state_, folder, root_id, known);
  }
  Result<std::string> execute_disk_op(const std::string& folder, const std::string& body) override {
    return mirror_shell::execute_disk_op(state_, folder, body);
  }

 private:
  MirrorState& state_;
};

Result<fs::path> root_folder() {
  return mirror_root();
}

// Takes the value by copy or move, so a long listing is moved into the reply. Plain values convert
// on the way in: json(true) answers true and json(nullptr) answers null.
Result<fw::Reply> json(nlohmann::ordered_json value) {
  return fw::Reply(std::move(value));
}

// Reads the texts `from` and `to` and the mirror root, then runs `body` with them.
template <class F>
Result<fw::Reply> with_from_to(shell::CommandCall& call, F body) {
  const auto args = call.args();
  auto from = args.get<std::string>("from");
  if (!from) return Error{from.error()};
  auto to = args.get<std::string>("to");
  if (!to) return Error{to.error()};
  // The root is asked for after both texts have been read, so a bad argument is reported as such
  // even when the root cannot be found.
  Result<fs::path> root = root_folder();
  if (!root) return Error{root.error()};
  return body(*root, *from, *to);
}

// Reads the texts `keys` in order, then answers `body` with them and the mirror state.
template <std::size_t N, class F>
Result<fw::Reply> with_texts(shell::CommandCall& call, const char* const (&keys)[N], F body) {
  const auto args = call.args();
  // N comes from the length of `keys`, and the body's array must have the same length: three keys
  // with a body that takes Texts1 would not compile.
  std::array<std::string, N> texts;
  for (std::size_t i = 0; i < N; ++i) {
    auto text = args.get<std::string>(keys[i]);
    if (!text) return Error{text.error()};
    texts[i] = std::move(text).value();
  }
  // The body runs to its end while `texts` is still in scope, so the workers may take the strings
  // as views. They must not keep those views after they return.
  Result<nlohmann::ordered_json> answer = body(call.app.state<MirrorState>(), texts);
  if (!answer) return Error{answer.error()};
  return json(std::move(answer).value());
}

// Commands whose arguments are all texts go through with_texts; mirror_clean and mirror_settle
// also take a bool or lists and read theirs by hand. In the text commands t[0], t[1] and t[2]
// follow the order of `keys`, so reordering the keys means reordering the worker's arguments too.
// As the values are all strings, the compiler would not notice a mix-up.
void register_staging_commands(shell::Dispatcher& dispatcher) {
  using Texts1 = std::array<std::string, 1>;
  using Texts3 = std::array<std::string, 3>;
  dispatcher.set_body("mirror_staging", [](shell::CommandCall& call) {
    static constexpr const char* keys[] = {"shelf"};
    return with_texts(call, keys, [](const MirrorState& state, const Texts1& t) {
      return staging_listing(state, t[0]);
    });
  });
  dispatcher.set_body("mirror_take", [](shell::CommandCall& call) {
    static constexpr const char* keys[] = {"shelf", "file", "sha256"};
    return with_texts(call, keys, [](const MirrorState& state, const Texts3& t) {
      return take_file(state, t[0], t[1], t[2]);
    });
  });
  dispatcher.set_body("mirror_take_staged", [](shell::CommandCall& call) {
    static constexpr const char* keys[] = {"shelf", "name", "sha256"};
    return with_texts(call, keys, [](const MirrorState& state, const Texts3& t) {
      return take_staged(state, t[0], t[1], t[2]);
    });
  });
  dispatcher.set_body("mirror_confirm", [](shell::CommandCall& call) {
    static constexpr const char* keys[] = {"shelf", "file", "sha256"};
    return with_texts(call, keys, [](const MirrorState& state, const Texts3& t) {
      return confirm(state, t[0], t[1], t[2]);
    });
  });
  // The third text here is the target `to`, not a hash as in the three commands above, so no hash
  // check applies to it.
  dispatcher.set_body("mirror_restore", [](shell::CommandCall& call) {
    static constexpr const char* keys[] = {"shelf", "name", "to"};
    return with_texts(call, keys, [](const MirrorState& state, const Texts3& t) {
      return restore_staged(state, t[0], t[1], t[2]);
    });
  });
  dispatcher.set_body("mirror_clean", [](shell::CommandCall& call) -> Result<fw::Reply> {
    const auto args = call.args();
    auto shelf = args.get<std::string>("shelf");
    if (!shelf) return Error{shelf.error()};
    auto name = args.get<std::string>("name");
    if (!name) return Error{name.error()};
    auto ingested = args.get<bool>("ingested");
    if (!ingested) return Error{ingested.error()};
    // The worker's error becomes the command's error unchanged. For a refusal that text is itself
    // JSON, a quoted word, and must not be given a prefix here.
    Result<nlohmann::ordered_json> answer =
        clean_staged(call.app.state<MirrorState>(), *shelf, *name, *ingested);
    if (!answer) return Error{answer.error()};
    return json(std::move(answer).value());
  });
  dispatcher.set_body("mirror_settle", [](shell::CommandCall& call) -> Result<fw::Reply> {
    const auto args = call.args();
    auto shelf = args.get<std::string>("shelf");
    if (!shelf) return Error{shelf.error()};
    // Both lists are read before the folder is touched, so an unreadable `unlock` fails the
    // command before anything in `lock` has been acted on.
    auto lock = args.get<std::vector<std::string>>("lock");
    if (!lock) return Error{lock.error()};
    auto unlock = args.get<std::vector<std::string>>("unlock");
    if (!unlock) return Error{unlock.error()};
    Result<nlohmann::ordered_json> answer =
        settle(call.app.state<MirrorState>(), *shelf, *lock, *unlock);
    if (!answer) return Error{answer.error()};
    return json(std::move(answer).value());
  });
}

}  // namespace

// The bodies registered here capture nothing and reach the app through the call they are given, so
// they may run long after this function has returned.
void register_shelf_commands(shell::Dispatcher& dispatcher) {
  register_staging_commands(dispatcher);
  dispatcher.set_body("mirror_make", [](shell::CommandCall& call) -> Result<fw::Reply> {
    auto shelf = call.args().get<std::string>("shelf");
    if (!shelf) return Error{shelf.error()};
    Result<fs::path> root = root_folder();
    if (!root) return Error{root.error()};
    // Two levels of answer: an error when the folder could not be made, otherwise true when it was
    // made now and false when the name was already there.
    Result<bool> made = make_shelf_folder(*root, *shelf);
    if (!made) return Error{made.error()};
    return json(*made);
  });
  dispatcher.set_body("mirror_rename", [](shell::CommandCall& call) {
    return with_from_to(call,
                        [&](const fs::path& root, const std::string& from,
                            const std::string& to) -> Result<fw::Reply> {
                          // `call` is captured by reference, which holds because with_from_to runs
                          // this body before it returns.
                          Result<bool> renamed =
                              rename_open_aware(call.app.state<MirrorState>(), root, from, to);
                          if (!renamed) return Error{renamed.error()};
                          return json(*renamed);
                        });
  });
  dispatcher.set_body("mirror_open", [](shell::CommandCall& call) -> Result<fw::Reply> {
    const auto args = call.args();
    auto shelf = args.get<std::string>("shelf");
    if (!shelf) return Error{shelf.error()};
    auto shelf_id = args.get<std::string>("shelfId");
    if (!shelf_id) return Error{shelf_id.error()};
    // The outer Result tells whether the argument could be read, the inner optional whether the
    // page gave a limit. Without one the folder is still opened, but carry_files is not called on
    // it.
    auto max_file_bytes = args.get<std::optional<std::uint64_t>>("maxFileBytes");
    if (!max_file_bytes) return Error{max_file_bytes.error()};
    // Checked before the root and the app folder are asked for, so a bad name gets this message
    // and not the error of a later step. open_shelf_folder checks it again for callers that do not
    // come through here.
    if (!mirror::watch::is_shelf_folder_name(*shelf)) return Error{"not a folder name"};
    Result<fs::path> root = root_folder();
    if (!root) return Error{root.error()};
    Result<fs::path> data = shell::app_folder(call.app);
    if (!data) return Error{data.error()};
    Result<void> opened =
        open_shelf_folder(call.app.state<MirrorState>(), *root, *data / "files" / "b", *shelf,
                          *shelf_id, *max_file_bytes);
    if (!opened) return Error{opened.error()};
    return json(nullptr);
  });
  dispatcher.set_body("mirror_close", [](shell::CommandCall& call) -> Result<fw::Reply> {
    auto shelf = call.args().get<std::string>("shelf");
    if (!shelf) return Error{shelf.error()};
    (void)call.app.state<MirrorState>().close_shelf(*shelf);
    // The result of close_shelf is dropped, so the reply is null whatever it returned and does not
    // tell the page whether a folder was open.
    return json(nullptr);
  });
  dispatcher.set_body("mirror_keep", [](shell::CommandCall& call) -> Result<fw::Reply> {
    const auto args = call.args();
    auto shelf = args.get<std::string>("shelf");
    if (!shelf) return Error{shelf.error()};
    auto ids = args.get<std::vector<std::string>>("ids");
    if (!ids) return Error{ids.error()};
    auto folder = call.app.state<MirrorState>().shelf_folder(*shelf);
    if (!folder) return Error{folder.error()};
    (*folder)->keep(std::move(ids).value());
    return json(nullptr);
  });
  dispatcher.set_body("mirror_erase_plan", [](shell::CommandCall& call) -> Result<fw::Reply> {
    const auto args = call.args();
    auto shelf = args.get<std::string>("shelf");
    if (!shelf) return Error{shelf.error()};
    auto owned_value = args.get<nlohmann::json>("owned");
    if (!owned_value) return Error{owned_value.error()};
    auto owned = read_owned(*owned_value);
    // `owned` is fetched as raw JSON and then given its form by read_owned. An error of that
    // second step knows nothing of the command, so invalid_args_text is given the argument's name
    // along with it.
    if (!owned) return Error{args.invalid_args_text("owned", owned.error())};
    Result<fs::path> root = root_folder();
    if (!root) return Error{root.error()};
    // Planning gets the root but no MirrorState, unlike mirror_erase, which passes the state on as
    // well.
    auto plan = plan_shelf_erase(*root, *shelf, *owned);
    if (!plan) return Error{plan.error()};
    return json(plan_json(*plan));
  });
  dispatcher.set_body("mirror_erase", [](shell::CommandCall& call) -> Result<fw::Reply> {
    const auto args = call.args();
    auto shelf = args.get<std::string>("shelf");
    if (!shelf) return Error{shelf.error()};
    auto owned_value = args.get<nlohmann::json>("owned");
    if (!owned_value) return Error{owned_value.error()};
    auto owned = read_owned(*owned_value);
    if (!owned) return Error{args.invalid_args_text("owned", owned.error())};
    auto for_good_value = args.get<std::optional<nlohmann::json>>("forGood");
    if (!for_good_value) return Error{for_good_value.error()};
    // The first star opens the Result, the second the optional, and the address is that of the
    // JSON inside. A null pointer stands for an argument that was not given. The pointer leads
    // into `for_good_value`, which must stay alive during the call.
    auto for_good = read_for_good(for_good_value->has_value() ? &**for_good_value : nullptr);
    if (!for_good) return Error{args.invalid_args_text("forGood", for_good.error())};
    Result<fs::path> root = root_folder();
    if (!root) return Error{root.error()};
    auto outcome = erase_shelf(call.app.state<MirrorState>(), *root, *shelf, *owned, *for_good);
    if (!outcome) return Error{outcome.error()};
    return json(outcome_json(*outcome));
  });
  dispatcher.set_body("mirror_rehome", [](shell::CommandCall& call) {
    return with_from_to(call,
                        [](const fs::path& root, const std::string& from,
                           const std::string& to) -> Result<fw::Reply> {
                          // Works on the same `.staging` folder under the root that
                          // open_shelf_folder hands to the folders it opens; the two paths must
                          // stay equal. The number that comes back is sent to the page as it is.
                          Result<std::uint64_t> left = mirror::staging::rehome_staging(
                              (root / ".staging").string(), from, to);
                          if (!left) return Error{left.error()};
                          return json(*left);
                        });
  });
}

void answer_disk_operations(MirrorState& state) {
  // Static because the transport keeps the bare pointer and may use it at any later time. It is
  // built on the first call and stays bound to that call's state; a later call with another state
  // changes nothing.
  static ShelfRequests requests(state);
  transport::host::set_mirror_requests_unless_set(&requests);
}

}  // namespace tg::mirror_shell
