/*
 * Binds the page's mirror commands to the lifecycle functions and turns their results into
 * replies. A body works out the mirror root or reads its arguments as it needs, calls into the
 * managed MirrorState and the system provider, and passes a failure's text on as the command's
 * error. Fetches run the other way: the asker handed over by mirror_connect emits an event to the
 * page, which answers later through mirror_hydrate or mirror_hydrate_refused with the id it was
 * given.
 */
#include "mirror_shell/lifecycle_commands.h"

#include <unistd.h>

#include "lib/data_folder.h"
#include "mirror_shell/lifecycle.h"
#include "mirror_shell/reveal.h"
#include "mirror_shell/shelf_folders.h"

namespace tg::mirror_shell {
namespace {

namespace fs = std::filesystem;

Result<fw::Reply> json(nlohmann::ordered_json value) {
  return fw::Reply(std::move(value));
}

// Tells the main window's page about a fetch. The app outlives every connection.
class WindowFetchAsker final : public FetchAsker {
 public:
  explicit WindowFetchAsker(fw::App& app) : app_(app) {}
  bool ask(const FetchRequest& request) override {
    // True says only that the event went out; the page's answer comes later as a command of its
    // own.
    return app_.emit_to("main", "mirror-fetch", fetch_payload(request)).ok();
  }

 private:
  fw::App& app_;
};

std::string host_name() {
  // The zeroed buffer and the length one short of it keep the last byte zero, because gethostname
  // need not terminate a name it cuts off.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

void register_lifecycle_commands(shell::Dispatcher& dispatcher) {
  dispatcher.set_body("mirror_folder", [](shell::CommandCall& call) -> Result<fw::Reply> {
    auto root = mirror_root();
    // An unknown home folder answers null here, where the commands that act on the root return an
    // error.
    if (!root) return json(nullptr);
    // The first look at the root after a start: a mount left by a killed run goes before it,
    // else the root's names would read as none.
    auto& state = call.app.state<MirrorState>();
    if (!state.is_connected()) (void)clear_dead_mount(system_mirror_provider(), *root);
    std::optional<std::string> place;
    // A refused root does not fail the command: the refusal's text becomes part of the answer.
    if (auto checked = check_mirror_folder(*root); !checked) place = checked.error();
    return json(mirror_info(state, system_mirror_provider(), *root, place, host_name()));
  });
  dispatcher.set_body("mirror_register", [](shell::CommandCall& call) -> Result<fw::Reply> {
    auto root = mirror_root();
    if (!root) return Error{root.error()};
    auto registered =
        register_mirror(system_mirror_provider(), *root, call.app.context().config.package.version);
    if (!registered) return Error{registered.error()};
    return json(nullptr);
  });
  dispatcher.set_body("mirror_connect", [](shell::CommandCall& call) -> Result<fw::Reply> {
    auto root = mirror_root();
    if (!root) return Error{root.error()};
    auto data = shell::app_folder(call.app);
    if (!data) return Error{data.error()};
    // The asker is shared because the hydration service goes on asking through it after this body
    // has returned.
    auto connected =
        connect_mirror(call.app.state<MirrorState>(), system_mirror_provider(), *root,
                       *data / "files" / "b", std::make_shared<WindowFetchAsker>(call.app));
    if (!connected) return Error{connected.error()};
    return json(nullptr);
  });
  dispatcher.set_body("mirror_disconnect", [](shell::CommandCall& call) -> Result<fw::Reply> {
    call.app.state<MirrorState>().disconnect();
    return json(nullptr);
  });
  dispatcher.set_body("mirror_release", [](shell::CommandCall& call) -> Result<fw::Reply> {
    auto root = mirror_root();
    if (!root) return Error{root.error()};
    // A root that was kept or never registered is an ordinary answer told by its kind; an error
    // means that unregistering itself failed.
    auto answer = release_mirror(call.app.state<MirrorState>(), system_mirror_provider(), *root);
    if (!answer) return Error{answer.error()};
    return json(std::move(*answer));
  });
  dispatcher.set_body("mirror_hints", [](shell::CommandCall& call) -> Result<fw::Reply> {
    return json(hints_json(call.app.state<MirrorState>()));
  });
  dispatcher.set_body("mirror_reveal", [](shell::CommandCall& call) -> Result<fw::Reply> {
    // Two layers: the Result tells whether the argument could be read, the optional inside it
    // whether a folder was named. With none named, the root itself is shown.
    auto folder = call.args().get<std::optional<std::string>>("folder");
    if (!folder) return Error{folder.error()};
    auto root = mirror_root();
    if (!root) return Error{root.error()};
    if (auto shown = reveal(*root, *folder); !shown) return Error{shown.error()};
    return json(nullptr);
  });
  dispatcher.set_body("mirror_hydrate", [](shell::CommandCall& call) -> Result<fw::Reply> {
    auto id = call.args().get<std::uint64_t>("id");
    if (!id) return Error{id.error()};
    // An id that is no longer pending, such as one answered twice, gives the reply false and not
    // an error.
    return json(hydrate(call.app.state<MirrorState>(), *id));
  });
  dispatcher.set_body("mirror_hydrate_refused", [](shell::CommandCall& call) -> Result<fw::Reply> {
    const auto args = call.args();
    auto id = args.get<std::uint64_t>("id");
    if (!id) return Error{id.error()};
    auto offline = args.get<bool>("offline");
    if (!offline) return Error{offline.error()};
    return json(hydrate_refused(call.app.state<MirrorState>(), *id, *offline));
  });
}

}  // namespace tg::mirror_shell
