// A benchmark build of the program: the benchmark script runs in the real main window and
// reports the mean time of each operation over the fast road, the invoke road and a plain
// fetch of as many bytes from the same scheme; this prints the table with the ratios to the
// fetch and exits. Run it in a display: run_in_display.sh fast_road_bench
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "framework/app.h"
#include "lib/commands.h"
#include "lib/run.h"
#include "page_routes.h"

namespace tg::transport::testing {
std::string_view bench_script() noexcept;
}  // namespace tg::transport::testing

namespace {

using namespace tg;

class BenchPlugin final : public fw::Plugin {
 public:
  std::string_view name() const override { return "bench"; }
  std::vector<std::string> page_scripts() const override {
    return {std::string(transport::testing::bench_script())};
  }
};

Result<fw::Reply> report(shell::CommandCall& call) {
  const auto body = std::get_if<nlohmann::json>(&call.body);
  if (!body || body->contains("error")) {
    std::printf("the benchmark failed: %s\n", body ? body->at("error").dump().c_str() : "?");
    call.app.exit(1);
    return fw::Reply(fw::JsonValue(nullptr));
  }
  std::map<std::string, double> floor;
  for (const auto& row : body->at("rows")) {
    if (row.at("road") == "fetch") floor[row.at("what")] = row.at("meanMs").get<double>();
  }
  std::printf("%-12s %-7s %6s %11s %11s %9s\n", "operation", "road", "runs", "mean ms", "median ms",
              "÷ fetch");
  for (const auto& row : body->at("rows")) {
    const double mean = row.at("meanMs").get<double>();
    std::printf("%-12s %-7s %6d %11.3f %11.3f %9.2f\n", row.at("what").get<std::string>().c_str(),
                row.at("road").get<std::string>().c_str(), row.at("runs").get<int>(), mean,
                row.at("medianMs").get<double>(), mean / floor[row.at("what").get<std::string>()]);
  }
  std::fflush(stdout);
  call.app.exit(0);
  return fw::Reply(fw::JsonValue(nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  RunExtension extension;
  extension.commands = [](shell::Dispatcher& dispatcher) {
    dispatcher.add_command({"bench_report", "main", shell::CommandKind::sync, "allow-bench"},
                           report);
  };
  extension.context = [](fw::Context& context) { context.acl.grant("bench_report", "main"); };
  extension.plugins.push_back(std::make_unique<BenchPlugin>());
  extension.after_setup = [](fw::App& app) { transport::testing::add_bench_route(app); };
  return run_with(argc, argv, std::move(extension));
}
