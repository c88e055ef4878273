#include "lib/window_events.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "mirror_shell/mirror_state.h"
#include "tray_panel/panel.h"

namespace tg::shell {

namespace {

// How long the page may take to save before the close or quit goes ahead without it. The page
// first waits for keys typed before the close that WebKit has not handed it yet.
constexpr std::chrono::milliseconds kLeaveGrace{5000};

// The close or quit the page has been asked to prepare for. UI thread only.
struct PendingLeave {
  std::optional<LeaveKind> asked;
  std::uint64_t generation = 0;
};

PendingLeave& pending_leave() {
  static PendingLeave pending;
  return pending;
}

void carry_out(fw::App& app, LeaveKind kind) {
  pending_leave().asked.reset();
  auto& mirror = app.state<mirror_shell::MirrorState>();
  if (kind == LeaveKind::close && mirror.background()) {
    if (fw::Window* main = app.window("main")) (void)main->hide();
    return;
  }
  mirror.disconnect();
  app.exit(0);
}

}  // namespace

void request_leave(fw::App& app, LeaveKind kind) {
  auto& pending = pending_leave();
  if (pending.asked) {
    // A quit asked while a close waits makes the wait end in a quit.
    if (kind == LeaveKind::quit) pending.asked = LeaveKind::quit;
    return;
  }
  fw::Window* main = app.window("main");
  if (!main) {
    carry_out(app, kind);
    return;
  }
  pending.asked = kind;
  const std::uint64_t generation = ++pending.generation;
  // The keys handed to the page so far: it waits until it has seen that many before it saves.
  const fw::JsonValue payload = {{"reason", kind == LeaveKind::quit ? "quit" : "close"},
                                 {"keys", main->keys_to_page()}};
  if (!main->emit("tg://close-requested", payload)) {
    carry_out(app, kind);
    return;
  }
  app.run_on_main_thread_after(kLeaveGrace, [&app, generation] {
    auto& still = pending_leave();
    if (still.asked && still.generation == generation) carry_out(app, *still.asked);
  });
}

void handle_window_event(fw::App& app, fw::Window& window, fw::WindowEvent& event) {
  if (window.label() == "tray") {
    if (event.kind() == fw::WindowEventKind::focus_changed) {
      tray_panel::panel_focus_changed(app, window, event.focused);
    } else if (event.kind() == fw::WindowEventKind::close_requested) {
      event.prevent_close();
      (void)window.hide();
    }
    return;
  }
  if (event.kind() != fw::WindowEventKind::close_requested) return;
  // Whatever follows, the window itself is never destroyed by a close.
  event.prevent_close();
  // While the page was asked to prepare, its own close request is its answer.
  if (auto asked = pending_leave().asked) {
    carry_out(app, *asked);
    return;
  }
  request_leave(app, LeaveKind::close);
}

void show_main_window(fw::App& app) {
  fw::Window* main = app.window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

}  // namespace tg::shell
