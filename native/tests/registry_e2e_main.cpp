// A test build of the program that runs the page's shelf storage scenario in two real windows
// of one browser profile: the main window and a second one on the same page and data folder,
// each in its own web process. The page reports its checks through `e2e_report`; test commands
// open the second window, end a window's web process, and keep what the pages note (a commit
// body each stand-in transport received) where a web process that ends cannot take it along.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/run.h"
#include "framework/app.h"
#include "framework/gtk/gtk_window.h"
#include "lib/commands.h"
#include "lib/data_folder.h"

// The scenario by default; the benchmark build names its own script.
#ifndef TG_REGISTRY_SCRIPT
#define TG_REGISTRY_SCRIPT registry_scenario_script
#endif

namespace tg::transport::testing {
std::string_view TG_REGISTRY_SCRIPT() noexcept;
}  // namespace tg::transport::testing

namespace {

using namespace tg;

class ScenarioPlugin final : public fw::Plugin {
 public:
  std::string_view name() const override { return "registry-e2e"; }
  std::vector<std::string> page_scripts() const override {
    return {std::string(transport::testing::TG_REGISTRY_SCRIPT())};
  }
};

int g_failures = 0;
int g_checks = 0;
std::map<std::string, std::vector<nlohmann::json>> g_notes;

Result<fw::Reply> report(shell::CommandCall& call) {
  const auto args = call.args();
  auto done = args.get<bool>("done");
  auto checks = args.get<nlohmann::json>("checks");
  if (!done || !checks) return Error{"e2e_report: bad arguments"};
  for (const auto& check : *checks) {
    const bool ok = check.value("ok", false);
    ++g_checks;
    if (!ok) ++g_failures;
    std::printf("%s - [%s] %s%s%s\n", ok ? "ok" : "not ok", call.window_label.c_str(),
                check.value("name", std::string("?")).c_str(), ok ? "" : ": ",
                ok ? "" : check.value("detail", std::string()).c_str());
  }
  std::fflush(stdout);
  if (*done) call.app.exit(g_failures || g_checks == 0 ? 1 : 0);
  return fw::Reply(nlohmann::json(nullptr));
}

// The calling window's label: the page's role in the scenario.
Result<fw::Reply> label(shell::CommandCall& call) {
  return fw::Reply(nlohmann::json(call.window_label));
}

// Opens the second window on the main window's page and browser data (one profile).
Result<fw::Reply> open_second(shell::CommandCall& call) {
  if (call.app.window("second")) return fw::Reply(nlohmann::json(false));
  const fw::WindowConfig* entry = call.app.context().config.window("main");
  if (!entry) return Error{"e2e_open_second: no main window in the config"};
  fw::WindowConfig config = *entry;
  config.label = "second";
  config.visible = true;
  auto browser_data = shell::webview_folder(call.app);
  if (!browser_data) return Error{browser_data.error()};
  config.data_directory = *browser_data;
  auto built = call.app.create_window(config);
  if (!built) return Error{built.error()};
  (void)(*built)->show();
  return fw::Reply(nlohmann::json(true));
}

// Ends a window's web process, as a crash would.
Result<fw::Reply> terminate(shell::CommandCall& call) {
  auto which = call.args().get<std::string>("label");
  if (!which) return Error{which.error()};
  auto* window = dynamic_cast<fw::gtk::GtkWindowImpl*>(call.app.window(*which));
  if (!window) return Error{"e2e_terminate: no window " + *which};
  webkit_web_view_terminate_web_process(window->webview());
  return fw::Reply(nlohmann::json(true));
}

// Reloads a window (a fresh page in a fresh web process after its end).
Result<fw::Reply> reload(shell::CommandCall& call) {
  auto which = call.args().get<std::string>("label");
  if (!which) return Error{which.error()};
  auto* window = dynamic_cast<fw::gtk::GtkWindowImpl*>(call.app.window(*which));
  if (!window) return Error{"e2e_reload: no window " + *which};
  webkit_web_view_reload(window->webview());
  return fw::Reply(nlohmann::json(true));
}

Result<fw::Reply> note(shell::CommandCall& call) {
  const auto args = call.args();
  auto key = args.get<std::string>("key");
  auto value = args.get<nlohmann::json>("value");
  if (!key || !value) return Error{"e2e_note: bad arguments"};
  g_notes[*key].push_back(*value);
  return fw::Reply(nlohmann::json(nullptr));
}

Result<fw::Reply> notes(shell::CommandCall& call) {
  auto key = call.args().get<std::string>("key");
  if (!key) return Error{key.error()};
  return fw::Reply(nlohmann::json(g_notes[*key]));
}

}  // namespace

int main(int argc, char** argv) {
  RunExtension extension;
  struct Command {
    const char* name;
    shell::CommandBody body;
  };
  static const std::vector<Command> commands = {
      {"e2e_report", report},       {"e2e_label", label},   {"e2e_open_second", open_second},
      {"e2e_terminate", terminate}, {"e2e_reload", reload}, {"e2e_note", note},
      {"e2e_notes", notes}};
  extension.commands = [](shell::Dispatcher& dispatcher) {
    for (const auto& command : commands) {
      dispatcher.add_command({command.name, "main", shell::CommandKind::sync, "allow-e2e"},
                             command.body);
    }
  };
  extension.context = [](fw::Context& context) {
    for (const auto& command : commands) {
      for (const char* window : {"main", "second"}) context.acl.grant(command.name, window);
    }
  };
  extension.plugins.push_back(std::make_unique<ScenarioPlugin>());
  extension.after_setup = [](fw::App& app) {
    g_timeout_add_seconds(
        360,
        [](gpointer raw) -> gboolean {
          std::puts("not ok - the scenario did not finish in 360 seconds");
          static_cast<fw::App*>(raw)->exit(3);
          return G_SOURCE_REMOVE;
        },
        &app);
  };
  return run_with(argc, argv, std::move(extension));
}
