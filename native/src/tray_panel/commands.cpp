/*
 * Answers the tray commands by passing events between the two pages, acting on the panel's window,
 * or keeping the status text. A request such as toggle or erase_plan goes to the main page as an
 * event, and erase_plan_ready carries the plan back to the panel the same way. An argument that
 * cannot be read ends its command before it has had an effect.
 */
#include "tray_panel/commands.h"

#include <optional>
#include <string>
#include <vector>

#include "lib/window_events.h"
#include "mirror_shell/registration.h"
#include "mirror_shell/reveal.h"
#include "tray_panel/icon.h"
#include "tray_panel/panel.h"
#include "tray_panel/state.h"

namespace tg::tray_panel {
namespace {

using Json = fw::JsonValue;

Result<fw::Reply> null_answer() {
  return fw::Reply(Json(nullptr));
}

// The main page looks the shelf up; here only its length is held to what a shelf id can be.
bool is_shelf_id_length(const std::string& id) {
  // The size is in bytes, so an id with non-ASCII characters reaches 64 sooner.
  return !id.empty() && id.size() <= 64;
}

// A null answer says only that the event was sent, not that the receiving page has acted on it.
// Unlike in status, a failed send is the command's error here.
Result<fw::Reply> emit(shell::CommandCall& call, std::string_view label, std::string_view event,
                       const Json& payload) {
  if (auto sent = call.app.emit_to(label, event, payload); !sent) return Error{sent.error()};
  return null_answer();
}

// A missing panel or a failed hide is passed over, so the command that called this still does its
// own work.
void hide_panel(fw::App& app) {
  if (fw::Window* panel = app.window("tray")) (void)panel->hide();
}

Result<fw::Reply> status_get(shell::CommandCall& call) {
  return fw::Reply(Json(call.app.state<TrayPanel>().status()));
}

Result<fw::Reply> toggle(shell::CommandCall& call) {
  const auto args = call.args();
  auto id = args.get<std::string>("shelfId");
  if (!id) return Error{id.error()};
  auto on = args.get<bool>("on");
  if (!on) return Error{on.error()};
  // Two layers: the result fails when the argument cannot be read as a list, while the optional
  // inside is empty when no list was given. No list and an empty list both reach the main page as
  // an empty array.
  auto for_good = args.get<std::optional<std::vector<std::string>>>("deleteForGood");
  if (!for_good) return Error{for_good.error()};
  if (!is_shelf_id_length(*id)) return Error{"not a shelf id"};
  Json names = Json::array();
  for (auto& name : for_good->value_or(std::vector<std::string>{})) names.push_back(name);
  return emit(call, "main", "tray-toggle",
              Json{{"shelfId", *id}, {"on", *on}, {"deleteForGood", std::move(names)}});
}

Result<fw::Reply> erase_plan(shell::CommandCall& call) {
  auto id = call.args().get<std::string>("shelfId");
  if (!id) return Error{id.error()};
  if (!is_shelf_id_length(*id)) return Error{"not a shelf id"};
  return emit(call, "main", "tray-erase-plan", Json{{"shelfId", *id}});
}

Result<fw::Reply> open_app(shell::CommandCall& call) {
  hide_panel(call.app);
  shell::show_main_window(call.app);
  return null_answer();
}

Result<fw::Reply> open_folder(shell::CommandCall& call) {
  auto folder = call.args().get<std::optional<std::string>>("folder");
  if (!folder) return Error{folder.error()};
  // The panel is hidden before the root is looked up, so it stays hidden even when that or the
  // reveal fails and the error is answered.
  hide_panel(call.app);
  auto root = mirror_shell::mirror_root();
  if (!root) return Error{root.error()};
  if (auto shown = mirror_shell::reveal(*root, *folder); !shown) return Error{shown.error()};
  return null_answer();
}

Result<fw::Reply> fit(shell::CommandCall& call) {
  auto height = call.args().get<double>("height");
  if (!height) return Error{height.error()};
  if (auto fitted = tray_panel_fit(call.app, *height); !fitted) return Error{fitted.error()};
  return null_answer();
}

Result<fw::Reply> quit(shell::CommandCall& call) {
  quit_app(call.app);
  return null_answer();
}

Result<fw::Reply> status(shell::CommandCall& call) {
  auto text = call.args().get<std::string>("status");
  if (!text) return Error{text.error()};
  // Kept before it is sent: a panel that starts between the two steps then reads the new text
  // through status_get and not the old one.
  call.app.state<TrayPanel>().set_status(*text);
  // The panel may not be listening yet; it asks for the kept text when it starts.
  (void)call.app.emit_to("tray", "tray-status", Json(*text));
  return null_answer();
}

Result<fw::Reply> erase_plan_ready(shell::CommandCall& call) {
  const auto args = call.args();
  auto id = args.get<std::string>("shelfId");
  if (!id) return Error{id.error()};
  auto plan = args.get<std::string>("plan");
  if (!plan) return Error{plan.error()};
  // The request and this answer are separate events, so the shelf's id travels with the plan to
  // tie them together.
  return emit(call, "tray", "tray-erase-plan-ready", Json{{"shelfId", *id}, {"plan", *plan}});
}

}  // namespace

// The strings are the names the commands are called by, so changing one here breaks its callers,
// while the functions can be renamed freely.
void register_tray_commands(shell::Dispatcher& dispatcher) {
  dispatcher.set_body("tray_status_get", status_get);
  dispatcher.set_body("tray_toggle", toggle);
  dispatcher.set_body("tray_erase_plan", erase_plan);
  dispatcher.set_body("tray_open_app", open_app);
  dispatcher.set_body("tray_open_folder", open_folder);
  dispatcher.set_body("tray_fit", fit);
  dispatcher.set_body("tray_quit", quit);
  dispatcher.set_body("tray_status", status);
  dispatcher.set_body("tray_erase_plan_ready", erase_plan_ready);
}

}  // namespace tg::tray_panel
