/*
 * Bodies for the page's desktop commands, along with the handling of a second start and the
 * painting of the window frame. Each body reads its arguments from the call, returns the first
 * failure as an Error and answers JSON null on success. Registration ties the bodies to the names
 * the dispatcher knows them by. The sign-in link claim and the start at sign-in both need the
 * executable's path and the folders worked out from the home directory, so they share one helper
 * for the latter.
 */
#include "app/desktop_commands.h"

#include <gio/gio.h>

#include "desktop/desktop_entries.h"
#include "desktop/rules.h"
#include "lib/window_events.h"
#include "mirror_shell/mirror_state.h"

namespace tg::shell {
namespace {

using Json = nlohmann::json;

// Worked out afresh on each call; a failed home lookup comes back as an Error, which both callers
// prefix with the step they were attempting.
Result<desktop::Places> places(fw::App& app) {
  auto home = app.home_dir();
  if (!home) return Error{home.error()};
  return desktop::places_from_environment(*home);
}

Result<fw::Reply> sign_in_ready(CommandCall& call) {
  auto program = desktop::exe_path_text();
  if (!program) return Error{program.error()};
  auto where = places(call.app);
  if (!where) return Error{"could not claim the sign-in link: " + where.error()};
  if (auto claimed = desktop::claim_sign_in_link(*where, *program); !claimed) {
    return Error{claimed.error()};
  }
  return fw::Reply(Json(nullptr));
}

// The address goes to the desktop's default handler of its scheme as one argument: no
// shell and no command line are involved.
Result<fw::Reply> open_external(CommandCall& call) {
  auto url = call.args().get<std::string>("url");
  if (!url) return Error{url.error()};
  // This check comes before the launch, so an address it rejects never reaches GIO.
  if (!desktop::is_openable_address(*url)) return Error{"not an address the app opens"};
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
    // The message is copied into the string before g_error_free releases it.
    std::string text = error ? error->message : "no application opens this address";
    if (error) g_error_free(error);
    return Error{text};
  }
  return fw::Reply(Json(nullptr));
}

Result<fw::Reply> titlebar_colors(CommandCall& call) {
  const auto args = call.args();
  auto paper = args.get<std::string>("paper");
  if (!paper) return Error{paper.error()};
  auto ink = args.get<std::string>("ink");
  if (!ink) return Error{ink.error()};
  // The page's theme choice is accepted and changes nothing here.
  if (auto scheme = args.get<std::optional<std::string>>("scheme"); !scheme) {
    return Error{scheme.error()};
  }
  if (!call.window) return Error{"the calling window is gone"};
  if (auto set = set_titlebar_colors(*call.window, *paper, *ink); !set) return Error{set.error()};
  return fw::Reply(Json(nullptr));
}

// Background mode: closing the main window only hides it and the program starts at sign-in.
// Turning it off brings a hidden main window back.
Result<fw::Reply> mirror_background(CommandCall& call) {
  auto on = call.args().get<bool>("on");
  if (!on) return Error{on.error()};
  call.app.state<mirror_shell::MirrorState>().set_background_flag(*on);
  // Having no tray icon is not an error: the remaining steps still run.
  if (fw::TrayIcon* icon = call.app.tray_icon("main")) {
    if (auto shown = icon->set_visible(*on); !shown) return Error{shown.error()};
  }
  if (!*on) {
    if (fw::Window* main = call.app.window("main")) {
      // If visibility can't be read, the window is left as it is; only a window known to be hidden
      // is brought forward.
      if (auto visible = main->is_visible(); visible && !*visible) show_main_window(call.app);
    }
  }
  // The flag, tray icon and window have already changed by now, so an Error from here on leaves
  // those changes in effect.
  auto program = desktop::exe_path_text();
  if (!program) return Error{program.error()};
  auto where = places(call.app);
  if (!where) return Error{"the start at sign-in: " + where.error()};
  if (auto set = desktop::set_start_at_sign_in(*where, *program, *on); !set) {
    return Error{set.error()};
  }
  return fw::Reply(Json(nullptr));
}

}  // namespace

void register_desktop_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("sign_in_ready", sign_in_ready);
  dispatcher.set_body("open_external", open_external);
  dispatcher.set_body("set_titlebar_colors", titlebar_colors);
  dispatcher.set_body("mirror_background", mirror_background);
}

void on_second_instance(fw::App& app, const SecondStart& start) {
  if (auto link = desktop::find_sign_in_link(start.args)) {
    (void)app.emit_to("main", "sign-in-answer", Json(*link));
  }
  show_main_window(app);
}

Result<void> set_titlebar_colors(fw::Window& window, std::string_view paper, std::string_view ink) {
  // Both colours are parsed before the frame is touched, so a bad ink value doesn't leave the
  // paper colour applied alone.
  const auto paper_color = desktop::parse_color(paper);
  if (!paper_color) return Error{"invalid paper color"};
  const auto ink_color = desktop::parse_color(ink);
  if (!ink_color) return Error{"invalid ink color"};
  // A frame the window manager draws keeps its own colours; the command still succeeds.
  (void)window.set_frame_colors(*paper_color, *ink_color);
  return {};
}

}  // namespace tg::shell
