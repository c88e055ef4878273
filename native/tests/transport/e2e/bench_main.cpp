// A benchmark build of the program: the benchmark script runs in the real main window and
// reports each operation over the fast road's shared buffers, its scheme carrier and the
// invoke road, beside a loopback HTTP fetch and the page copying into a fresh buffer (the floor);
// this prints the table with MiB/s and the ratios to the floor and exits. Run it in a display:
// run_in_display.sh fast_road_bench
#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "app/run.h"
#include "framework/app.h"
#include "lib/commands.h"
#include "loopback_bytes.h"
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

// The reference page: a loopback HTTP fetch of each size beside copying into a fresh buffer of it,
// taking turns, in a bare web view that shows an http page of the loopback server.
constexpr const char* kReferencePage = R"page(<!doctype html><script>
(async () => {
  const MiB = 1024 * 1024, rows = [], sampleMs = 50;
  for (const [size, runs] of [[8 * MiB, 21], [64 * MiB, 21]]) {
    const source = new Uint8Array(size).map((_, i) => (i * 31) & 0xff);
    const ways = [
      ["loopback HTTP", async () => {
        const b = await (await fetch("/" + size)).arrayBuffer();
        if (b.byteLength !== size) throw "short";
      }],
      ["fresh buffer copied (bare view)", async () => {
        const fresh = new Uint8Array(size);
        fresh.set(source);
        if (fresh[size - 1] !== source[size - 1]) throw "copy";
      }],
    ];
    // Batches long enough to stand well above the page clock's step, as the program's rows.
    const batches = [];
    for (const [, way] of ways) {
      let fastest = Infinity;
      for (let i = 0; i < 3; i++) {
        const start = performance.now();
        await way();
        fastest = Math.min(fastest, performance.now() - start);
      }
      batches.push(Math.max(1, Math.ceil(sampleMs / Math.max(fastest, 0.01))));
    }
    const samples = ways.map(() => []);
    for (let i = 0; i < runs; i++) for (let k = 0; k < ways.length; k++) {
      const which = (i + k) % ways.length, start = performance.now();
      for (let b = 0; b < batches[which]; b++) await ways[which][1]();
      samples[which].push((performance.now() - start) / batches[which]);
    }
    samples.forEach((taken, k) => {
      taken.sort((a, b) => a - b);
      rows.push({ what: "read " + size / MiB + " MiB", way: ways[k][0], bytes: size, runs,
        batch: batches[k], meanMs: taken.reduce((s, t) => s + t, 0) / runs,
        medianMs: taken[runs >> 1] });
    });
  }
  window.webkit.messageHandlers.bench.postMessage(JSON.stringify(rows));
})().catch((e) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify({ error: String(e) })));
</script>)page";

nlohmann::json g_rows = nlohmann::json::array();

void print_and_exit(fw::App& app);

// Runs the reference page, adds its rows, then prints everything.
void run_reference(fw::App& app) {
  static transport::testing::LoopbackBytes server(kReferencePage);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(
      content, "script-message-received::bench",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer raw) {
        char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
        auto rows = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
        if (rows.is_array()) {
          for (auto& row : rows) g_rows.push_back(std::move(row));
        } else {
          std::printf("the reference page failed: %s\n", rows.dump().c_str());
        }
        print_and_exit(*static_cast<fw::App*>(raw));
      }),
      &app);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (server.address() + "page").c_str());
}

Result<fw::Reply> report(shell::CommandCall& call) {
  const auto body = std::get_if<nlohmann::json>(&call.body);
  if (!body || body->contains("error")) {
    std::printf("the benchmark failed: %s\n", body ? body->at("error").dump().c_str() : "?");
    call.app.exit(1);
    return fw::Reply(fw::JsonValue(nullptr));
  }
  for (const auto& row : body->at("rows")) {
    g_rows.push_back(row);
    std::fprintf(stderr, "measured: %s\n", row.dump().c_str());
  }
  if (!body->value("more", false)) run_reference(call.app);
  return fw::Reply(fw::JsonValue(nullptr));
}

void print_and_exit(fw::App& app) {
  const nlohmann::json all = {{"rows", g_rows}};
  const nlohmann::json* body = &all;
  // Each operation beside its floor: the page copying into a fresh buffer for reads, the fastest
  // way for pings.
  std::map<std::string, double> floor;
  for (const auto& row : body->at("rows")) {
    const std::string what = row.at("what");
    const double median = row.at("medianMs").get<double>();
    if (row.at("way") == "fresh buffer copied (floor)" ||
        (what.starts_with("ping") && (!floor.contains(what) || median < floor[what]))) {
      floor[what] = median;
    }
  }
  std::printf("%-12s %-32s %5s %6s %10s %10s %10s %8s\n", "operation", "way", "runs", "batch",
              "mean ms", "median ms", "MiB/s", "÷ floor");
  for (const auto& row : body->at("rows")) {
    const std::string what = row.at("what");
    const double median = row.at("medianMs").get<double>();
    const double mib = row.at("bytes").get<double>() / (1024.0 * 1024.0);
    std::printf("%-12s %-32s %5d %6d %10.3f %10.3f %10.1f %8.2f\n", what.c_str(),
                row.at("way").get<std::string>().c_str(), row.at("runs").get<int>(),
                row.value("batch", 1), row.at("meanMs").get<double>(), median,
                mib / (median / 1000.0), median / floor[what]);
  }
  std::fflush(stdout);
  app.exit(0);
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
