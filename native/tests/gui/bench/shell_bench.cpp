// Two measures of the desktop shell, each beside a bare WebKitGTK reference on this machine:
//   - an invoke round trip of a command that does nothing, through the framework's bridge and
//     the shell's dispatcher, against a bare script-message echo in the same WebKitGTK;
//   - cold start to first paint of the program, against a bare WebKitGTK window that loads
//     the same page;
//   - cold start to the first interactive frame of the application page (React committed,
//     the interface face loaded, no long task), against a bare WebKitGTK window showing a
//     static copy of that screen with the same style sheet and fonts;
//   - a second start with no account to "My Shelf"'s first interactive frame, against the
//     same bare window.
// Both run under a private X server started here when DISPLAY is unset. Built, never run by
// the tests: build/release/native/tests/shell_bench
#include <benchmark/benchmark.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>

#include "framework/builder.h"
#include "gui/gui_support.h"
#include "lib/commands.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr int kCallsPerBatch = 200;

std::unique_ptr<tg::gui::XServer> g_server;

void pump_until(const bool& done) {
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

// --- the framework's side: a window whose page runs batches of calls when asked

class MemoryAssets final : public tg::fw::AssetProvider {
 public:
  std::optional<tg::fw::Bytes> get(std::string_view key) const override {
    auto it = files_.find(std::string(key));
    if (it == files_.end()) return std::nullopt;
    return tg::fw::Bytes(it->second.begin(), it->second.end());
  }
  void iterate(
      const std::function<void(std::string_view, std::span<const std::uint8_t>)>&) const override {}
  std::span<const std::string_view> script_hashes() const override { return {}; }

 private:
  std::map<std::string, std::string> files_ = {
      {"/index.html", "<!doctype html><meta charset=utf-8><script src=\"/bench.js\"></script>"},
      {"/bench.js", R"js(
const internals = window.__TG_INTERNALS__;
internals.listen("bench-run", async ({ payload }) => {
  const start = performance.now();
  for (let i = 0; i < payload.n; i += 1) await internals.invoke("noop");
  await internals.invoke("bench_done", { ms: performance.now() - start });
}).then(() => internals.invoke("bench_ready"));
)js"}};
};

struct FrameworkSide {
  std::unique_ptr<tg::fw::App> app;
  std::shared_ptr<tg::shell::Dispatcher> dispatcher = std::make_shared<tg::shell::Dispatcher>();
  bool ready = false;
  bool done = false;
  double ms = 0;
};

FrameworkSide& framework_side() {
  static FrameworkSide* side = [] {
    auto* s = new FrameworkSide;
    using tg::shell::CommandCall;
    auto reply_null = [](CommandCall&) -> tg::Result<tg::fw::Reply> {
      return tg::fw::Reply(tg::fw::JsonValue(nullptr));
    };
    s->dispatcher->add_command({"noop", "bench", tg::shell::CommandKind::sync, "bench"},
                               reply_null);
    s->dispatcher->add_command({"bench_ready", "bench", tg::shell::CommandKind::sync, "bench"},
                               [s](CommandCall&) -> tg::Result<tg::fw::Reply> {
                                 s->ready = true;
                                 return tg::fw::Reply(tg::fw::JsonValue(nullptr));
                               });
    s->dispatcher->add_command({"bench_done", "bench", tg::shell::CommandKind::sync, "bench"},
                               [s](CommandCall& call) -> tg::Result<tg::fw::Reply> {
                                 s->ms = call.args().get<double>("ms").value();
                                 s->done = true;
                                 return tg::fw::Reply(tg::fw::JsonValue(nullptr));
                               });
    tg::fw::Context context;
    tg::fw::WindowConfig window;
    window.label = "bench";
    window.width = 800;
    window.height = 600;
    context.config.windows.push_back(window);
    context.assets = std::make_shared<MemoryAssets>();
    for (const char* key : {"noop", "bench_ready", "bench_done", "plugin:event|listen"}) {
      context.acl.grant(key, "bench");
    }
    tg::fw::Builder builder;
    auto dispatcher = s->dispatcher;
    builder.invoke_handler([dispatcher](tg::fw::App& app, tg::fw::Invoke& invoke) {
      return dispatcher->dispatch(app, invoke);
    });
    auto app = builder.build(std::move(context));
    if (!app) {
      std::fprintf(stderr, "shell_bench: %s\n", app.error().c_str());
      std::exit(1);
    }
    s->app = std::move(app).value();
    pump_until(s->ready);
    return s;
  }();
  return *side;
}

// --- the reference: a bare web view whose handler returns each message as it came

struct BareSide {
  WebKitWebView* view = nullptr;
  bool ready = false;
};

gboolean bare_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) {
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (std::string_view(text) == "ready") static_cast<BareSide*>(data)->ready = true;
    g_free(text);
  }
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

BareSide& bare_side() {
  static BareSide* side = [] {
    auto* s = new BareSide;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(bare_echo), s);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo",
                                                                           nullptr);
    s->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(s->view));
    gtk_widget_show_all(window);
    webkit_web_view_load_html(s->view, R"html(<!doctype html><script>
const echo = window.webkit.messageHandlers.echo;
window.benchRun = async (n) => {
  const start = performance.now();
  for (let i = 0; i < n; i += 1) await echo.postMessage("noop");
  return performance.now() - start;
};
echo.postMessage("ready");
</script>)html",
                              "about:blank");
    pump_until(s->ready);
    return s;
  }();
  return *side;
}

struct CallResult {
  bool done = false;
  double ms = 0;
};

void bare_finished(GObject* view, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<CallResult*>(data);
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value) {
    out->ms = jsc_value_to_double(value);
    g_object_unref(value);
  }
  out->done = true;
}

double framework_batch(FrameworkSide& side) {
  side.done = false;
  (void)side.app->emit_to("bench", "bench-run", {{"n", kCallsPerBatch}});
  pump_until(side.done);
  return side.ms;
}

double bare_batch(BareSide& side) {
  CallResult result;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "n", "i", kCallsPerBatch);
  webkit_web_view_call_async_javascript_function(side.view, "return await benchRun(n);", -1,
                                                 g_variant_dict_end(&arguments), nullptr, nullptr,
                                                 nullptr, bare_finished, &result);
  pump_until(result.done);
  return result.ms;
}

// The machine is shared, so its load drifts over a run: both sides take turns batch by batch
// and the ratio compares like with like. The time shown is the framework's.
void BM_InvokeRoundTrip(benchmark::State& state) {
  FrameworkSide& framework = framework_side();
  BareSide& bare = bare_side();
  double framework_ms = 0, bare_ms = 0;
  for (auto _ : state) {
    const double ours = framework_batch(framework);
    bare_ms += bare_batch(bare);
    framework_ms += ours;
    state.SetIterationTime(ours / 1000.0);
  }
  const double calls = static_cast<double>(state.iterations()) * kCallsPerBatch;
  state.counters["framework_us_per_call"] = framework_ms * 1000.0 / calls;
  state.counters["bare_us_per_call"] = bare_ms * 1000.0 / calls;
  state.counters["ratio"] = framework_ms / bare_ms;
}

// --- cold start: a process started, to its page's first painted frame

double cold_start_in(const tg::gui::Home& home, const std::string& program, const std::string& step,
                     const std::string& scenario, const std::vector<std::string>& args,
                     const std::vector<std::string>& env);

double cold_start(const std::string& program, const std::string& step = "painted",
                  const std::string& scenario = "paint.js",
                  const std::vector<std::string>& args = {}) {
  tg::gui::Home home;
  return cold_start_in(home, program, step, scenario, args, {});
}

// As cold_start, in a home the caller keeps (a second start finds what the first left).
double cold_start_in(const tg::gui::Home& home, const std::string& program, const std::string& step,
                     const std::string& scenario, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  tg::gui::Options options;
  options.bus = false;
  options.args = args;
  options.env = env;
  if (program.empty()) {
    options.scenario = scenario;
  } else {
    options.program = program;
  }
  const auto start = Clock::now();
  tg::gui::Program running(*g_server, home, options);
  // On a loaded machine a start can take many times its quiet figure: the wait is for the
  // paint itself, bounded only so that a program that never paints ends the run.
  while (!running.report(step, std::chrono::seconds(5))) {
    if (!running.running() || Clock::now() - start > std::chrono::minutes(10)) {
      std::fprintf(stderr, "shell_bench: %s ended or hung before \"%s\": %s\n",
                   program.empty() ? "the program" : program.c_str(), step.c_str(),
                   running.error_output().c_str());
      return -1;
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A folder the bare window serves: the built style sheet and fonts, and a static copy of the
// application page's first screen (its title bar and empty main region) that reports its own
// first interactive frame by the same rule as the program's scenario.
std::filesystem::path static_copy() {
  static const std::filesystem::path folder = [] {
    const std::filesystem::path pages = TG_PAGES_DIR;
    auto out =
        std::filesystem::temp_directory_path() / ("tg-bench-static-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out);
    std::filesystem::copy(pages / "assets", out / "assets",
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    std::string face;
    const std::regex interface_face("ibm-plex-sans-latin-400-normal-.*\\.woff2");
    for (const auto& entry : std::filesystem::directory_iterator(pages / "assets" / "fonts")) {
      const std::string name = entry.path().filename().string();
      if (std::regex_match(name, interface_face)) face = name;
    }
    const char* glyph =
        R"(<svg viewBox="0 0 12 12" aria-hidden="true" focusable="false"><path d="M1.5 1.5h9v9h-9z"/></svg>)";
    std::ofstream(out / "index.html")
        << R"(<!doctype html>
<html lang="en" class="desktop-shell" style="background-color: #e8e6e2; color-scheme: only light">
<head><meta charset="utf-8"><title>Tessel Grove</title>
<link rel="preload" as="font" type="font/woff2" href="/assets/fonts/)"
        << face << R"(" crossorigin>
<link rel="stylesheet" href="/assets/main.css"></head>
<body><div id="root"><header class="titlebar"><div class="titlebar-drag" data-tg-drag-region=""><span>Tessel Grove</span></div>
<div class="titlebar-buttons"><button type="button" class="minimize" aria-label="Minimize">)"
        << glyph << R"(</button><button type="button" class="maximize" aria-label="Maximize">)"
        << glyph << R"(</button><button type="button" class="close" aria-label="Close window">)"
        << glyph << R"(</button></div></header>
<main class="frame-main" data-screen="home"></main></div>
<script>
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
(async () => {
  await document.fonts.load("400 14px 'IBM Plex Sans'");
  await document.fonts.ready;
  let last = await frame();
  for (let i = 0; i < 120; i += 1) {
    const now = await frame();
    if (now - last < 50) break;
    last = now;
  }
  window.webkit.messageHandlers.echo.postMessage('probe: {"step":"interactive"}');
})();
</script></body></html>
)";
    return out;
  }();
  return folder;
}

// Runs the program and its reference in turns, each side first every other time, and sets the
// counters: the time shown is the program's. `ours` and `reference` answer milliseconds, or a
// negative number when the start never reported; `prepare` runs before each turn, untimed.
void in_turns(
    benchmark::State& state, const std::function<double()>& ours_start,
    const std::function<double()>& reference_start, const char* missing,
    const std::function<bool()>& prepare = [] { return true; }) {
  double program_ms = 0, bare_ms = 0;
  bool program_first = true;
  for (auto _ : state) {
    if (!prepare()) {
      state.SkipWithError("the start before the timed one did not report");
      break;
    }
    double ours = 0, reference = 0;
    if (program_first) {
      ours = ours_start();
      reference = reference_start();
    } else {
      reference = reference_start();
      ours = ours_start();
    }
    program_first = !program_first;
    if (ours < 0 || reference < 0) {
      state.SkipWithError(missing);
      break;
    }
    program_ms += ours;
    bare_ms += reference;
    state.SetIterationTime(ours / 1000.0);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["program_ms"] = program_ms / runs;
  state.counters["bare_ms"] = bare_ms / runs;
  state.counters["ratio"] = program_ms / bare_ms;
}

// The application page against its static copy in a bare window, in turns, each side first
// every other time. The time shown is the program's; main_script_bytes is the size of the
// page's main script.
void BM_ColdStartToFirstInteractiveFrame(benchmark::State& state) {
  const std::vector<std::string> bare_args = {static_copy().string()};
  in_turns(
      state, [] { return cold_start("", "interactive", "interactive.js"); },
      [&] { return cold_start(TG_BARE_WEBVIEW, "interactive", "", bare_args); },
      "no interactive frame reported");
  state.counters["main_script_bytes"] = static_cast<double>(
      std::filesystem::file_size(std::filesystem::path(TG_PAGES_DIR) / "assets" / "main.js"));
}

// A second start of a device with no account: "My Shelf", made by the first start, to its
// first interactive frame (its workspace lists "Start here"), against the same bare window as
// above, in turns. The service is a closed loopback port: nothing before the frame may wait on
// the network. Each run has a home of its own whose first start is not timed.
void BM_SecondStartToMyShelf(benchmark::State& state) {
  const std::vector<std::string> bare_args = {static_copy().string()};
  // A loopback port nothing listens on (the discard port), as a machine with no network.
  const std::string dead = "http://127.0.0.1:9";
  const std::vector<std::string> offline = {
      "TG_PROBE_RUN_ENV={\"VITE_API_URL\":\"" + dead +
      "\",\"VITE_WS_URL\":\"ws://127.0.0.1:9\",\"VITE_FILES_URL\":\"" + dead + "\"}"};
  std::unique_ptr<tg::gui::Home> home;
  const auto start = [&] {
    return cold_start_in(*home, "", "shelf", "shelf_interactive.js", {}, offline);
  };
  in_turns(
      state, start, [&] { return cold_start(TG_BARE_WEBVIEW, "interactive", "", bare_args); },
      "no interactive frame reported",
      // Each turn has a home of its own, whose first start (untimed) makes My Shelf.
      [&] {
        home = std::make_unique<tg::gui::Home>();
        return start() >= 0;
      });
}

// The program against a bare WebKitGTK window showing the same page, in turns, each side
// first every other time. The time shown is the program's.
void BM_ColdStartToFirstPaint(benchmark::State& state) {
  in_turns(
      state, [] { return cold_start(""); }, [] { return cold_start(TG_BARE_WEBVIEW); },
      "no first paint reported");
}

BENCHMARK(BM_InvokeRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_ColdStartToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(16);
BENCHMARK(BM_ColdStartToFirstInteractiveFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(16);
BENCHMARK(BM_SecondStartToMyShelf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(16);

}  // namespace

int main(int argc, char** argv) {
  g_server = std::make_unique<tg::gui::XServer>();
  ::setenv("DISPLAY", g_server->display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  gtk_init(nullptr, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The in-process windows and web views are left to the process's end; the X server and the
  // bare window's static copy are ours to take away (the quick exit runs no destructor).
  std::error_code ignored;
  std::filesystem::remove_all(
      std::filesystem::temp_directory_path() / ("tg-bench-static-" + std::to_string(::getpid())),
      ignored);
  g_server.reset();
  std::_Exit(0);
}
