// A test build of the program that runs the notes app's golden agreement cases in its real
// main window: the page reports each case through `e2e_report`, and the program exits 0 when
// every case gave the digest Node recorded.
#include <glib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/run.h"
#include "framework/app.h"
#include "lib/commands.h"

namespace tg::transport::testing {
std::string_view notes_golden_scenario_script() noexcept;
}  // namespace tg::transport::testing

namespace {

using namespace tg;

class ScenarioPlugin final : public fw::Plugin {
 public:
  std::string_view name() const override { return "notes-golden-e2e"; }
  std::vector<std::string> page_scripts() const override {
    return {std::string(transport::testing::notes_golden_scenario_script())};
  }
};

int g_failures = 0;

Result<fw::Reply> report(shell::CommandCall& call) {
  const auto args = call.args();
  auto done = args.get<bool>("done");
  auto checks = args.get<nlohmann::json>("checks");
  if (!done || !checks) return Error{"e2e_report: bad arguments"};
  for (const auto& check : *checks) {
    const bool ok = check.value("ok", false);
    if (!ok) ++g_failures;
    std::printf("%s - %s%s%s\n", ok ? "ok" : "not ok",
                check.value("name", std::string("?")).c_str(), ok ? "" : ": ",
                ok ? "" : check.value("detail", std::string()).c_str());
  }
  std::fflush(stdout);
  if (*done) call.app.exit(g_failures || checks->empty() ? 1 : 0);
  return fw::Reply(nlohmann::json(nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  RunExtension extension;
  extension.commands = [](shell::Dispatcher& dispatcher) {
    dispatcher.add_command({"e2e_report", "main", shell::CommandKind::sync, "allow-e2e"}, report);
  };
  extension.context = [](fw::Context& context) { context.acl.grant("e2e_report", "main"); };
  extension.plugins.push_back(std::make_unique<ScenarioPlugin>());
  extension.after_setup = [](fw::App& app) {
    g_timeout_add_seconds(
        120,
        [](gpointer raw) -> gboolean {
          std::puts("not ok - the golden cases did not finish in 120 seconds");
          static_cast<fw::App*>(raw)->exit(3);
          return G_SOURCE_REMOVE;
        },
        &app);
  };
  return run_with(argc, argv, std::move(extension));
}
