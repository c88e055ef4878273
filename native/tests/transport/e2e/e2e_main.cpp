// A test build of the program that runs the fast road's end-to-end scenario in its real
// windows. The scenario script runs in each window's page and reports its checks through the
// test command `e2e_report`; the program keeps the scenario's phase across page loads, ends
// the main page's renderer when asked (`e2e_crash`), and exits 0 when every check of both
// windows passed.
#include <glib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/run.h"
#include "framework/app.h"
#include "framework/gtk/gtk_window.h"
#include "gui/loopback_page.h"
#include "lib/commands.h"
#include "page_routes.h"
#include "stand_in.h"
#include "transport/host/attach.h"

namespace tg::transport::testing {
std::string_view scenario_script() noexcept;
}  // namespace tg::transport::testing

namespace {

using namespace tg;

class ScenarioPlugin final : public fw::Plugin {
 public:
  std::string_view name() const override { return "e2e"; }
  std::vector<std::string> page_scripts() const override {
    return {std::string(transport::testing::scenario_script())};
  }
};

struct Progress {
  int failures = 0;
  bool main_done = false;
  bool tray_done = false;
  std::string phase = "first";
  std::uint64_t generation = 0;
};
Progress g_progress;

Result<fw::Reply> report(shell::CommandCall& call) {
  const auto args = call.args();
  auto window = args.get<std::string>("window");
  auto phase = args.get<std::string>("phase");
  auto done = args.get<bool>("done");
  auto checks = args.get<nlohmann::json>("checks");
  if (!window || !phase || !done || !checks) return Error{"e2e_report: bad arguments"};
  for (const auto& check : *checks) {
    const bool ok = check.value("ok", false);
    if (!ok) ++g_progress.failures;
    std::printf("%s - [%s] %s%s%s\n", ok ? "ok" : "not ok", phase->c_str(),
                check.value("name", std::string("?")).c_str(), ok ? "" : ": ",
                ok ? "" : check.value("detail", std::string()).c_str());
  }
  std::fflush(stdout);
  if (auto next = args.get<std::optional<std::string>>("next"); next && *next)
    g_progress.phase = **next;
  if (auto generation = args.get<std::optional<std::uint64_t>>("generation");
      generation && *generation) {
    g_progress.generation = **generation;
  }
  if (*done) (window->ends_with("tray.html") ? g_progress.tray_done : g_progress.main_done) = true;
  if (g_progress.main_done && g_progress.tray_done) call.app.exit(g_progress.failures ? 1 : 0);
  return fw::Reply(fw::JsonValue(nullptr));
}

Result<fw::Reply> phase(shell::CommandCall&) {
  return fw::Reply(
      fw::JsonValue{{"phase", g_progress.phase}, {"generation", g_progress.generation}});
}

WebKitWebView* main_webview(fw::App& app) {
  fw::Window* main = app.window("main");
  return main ? static_cast<fw::gtk::GtkWindowImpl*>(main)->webview() : nullptr;
}

// Ends the main page's renderer a moment after answering, then loads the page again once the
// request it left behind has been served.
Result<fw::Reply> crash(shell::CommandCall& call) {
  g_timeout_add(
      200,
      [](gpointer raw) -> gboolean {
        if (WebKitWebView* webview = main_webview(*static_cast<fw::App*>(raw))) {
          webkit_web_view_terminate_web_process(webview);
        }
        return G_SOURCE_REMOVE;
      },
      &call.app);
  g_timeout_add(
      2500,
      [](gpointer raw) -> gboolean {
        if (WebKitWebView* webview = main_webview(*static_cast<fw::App*>(raw))) {
          webkit_web_view_reload(webview);
        }
        return G_SOURCE_REMOVE;
      },
      &call.app);
  return fw::Reply(fw::JsonValue(nullptr));
}

// Somewhere real to navigate to: the main web view must refuse to leave for it.
Result<fw::Reply> elsewhere(shell::CommandCall&) {
  static gui::LoopbackPage page;
  return fw::Reply(fw::JsonValue(page.address()));
}

Result<fw::Reply> stats(shell::CommandCall&) {
  const auto* road = transport::host::process_fast_road();
  return fw::Reply(fw::JsonValue{{"framesDropped", road ? road->frames_dropped() : 0}});
}

}  // namespace

int main(int argc, char** argv) {
  static transport::testing::StandInMirror mirror;
  transport::host::set_mirror_requests(&mirror);
  RunExtension extension;
  extension.commands = [](shell::Dispatcher& dispatcher) {
    dispatcher.add_command({"e2e_report", "main", shell::CommandKind::sync, "allow-e2e"}, report);
    dispatcher.add_command({"e2e_stats", "main", shell::CommandKind::sync, "allow-e2e"}, stats);
    dispatcher.add_command({"e2e_phase", "main", shell::CommandKind::sync, "allow-e2e"}, phase);
    dispatcher.add_command({"e2e_crash", "main", shell::CommandKind::sync, "allow-e2e"}, crash);
    dispatcher.add_command({"e2e_elsewhere", "main", shell::CommandKind::sync, "allow-e2e"},
                           elsewhere);
  };
  extension.context = [](fw::Context& context) {
    context.acl.grant("e2e_report", "main");
    context.acl.grant("e2e_report", "tray");
    for (const char* command : {"e2e_stats", "e2e_phase", "e2e_crash", "e2e_elsewhere"}) {
      context.acl.grant(command, "main");
    }
  };
  extension.plugins.push_back(std::make_unique<ScenarioPlugin>());
  extension.after_setup = [](fw::App& app) {
    transport::testing::add_frame_route(app);
    g_timeout_add_seconds(
        150,
        [](gpointer raw) -> gboolean {
          std::puts("not ok - the scenario did not finish in 150 seconds");
          static_cast<fw::App*>(raw)->exit(3);
          return G_SOURCE_REMOVE;
        },
        &app);
  };
  return run_with(argc, argv, std::move(extension));
}
