// A test build of the program: the real process entry and run, plus what only tests need —
// a page script taken from the file named by TG_PROBE_SCENARIO, a few commands of its own
// (granted to its windows here), two small pages for frames, and the test pages a test built into
// the folder TG_PROBE_PAGES (served under /probe/pages/). It reports what the page
// tells it on standard output as lines "probe: <text>".
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "app/main_entry.h"
#include "app/run.h"
#include "framework/app.h"
#include "framework/main_thread.h"
#include "lib/commands.h"
#include "lib/window_events.h"
#include "mirror_shell/mirror_state.h"
#include "tray_panel/state.h"
#include "updates/updates_state.h"

namespace {

using Json = nlohmann::json;
using tg::Result;
using tg::shell::CommandCall;
using tg::shell::CommandKind;

class ScenarioPlugin final : public tg::fw::Plugin {
 public:
  explicit ScenarioPlugin(std::string script) : script_(std::move(script)) {}
  std::string_view name() const override { return "probe"; }
  std::vector<std::string> page_scripts() const override { return {script_}; }

 private:
  std::string script_;
};

class RunEnvPlugin final : public tg::fw::Plugin {
 public:
  explicit RunEnvPlugin(std::string script) : script_(std::move(script)) {}
  std::string_view name() const override { return "probe-env"; }
  std::vector<std::string> page_scripts() const override { return {script_}; }

 private:
  std::string script_;
};

// The origins of TG_PROBE_RUN_ENV's addresses, separated by spaces.
std::string service_origins() {
  const char* record = std::getenv("TG_PROBE_RUN_ENV");
  if (!record) return {};
  auto parsed = tg::fw::JsonValue::parse(record, nullptr, false);
  if (!parsed.is_object()) return {};
  std::string origins;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) continue;
    const std::string url = value.get<std::string>();
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) continue;
    const auto end = url.find('/', scheme + 3);
    origins += " " + url.substr(0, end);
  }
  return origins;
}

// The program's pages, and two more for frames. With the double's origins, the application
// page's policy lets the page connect to them.
class ProbeAssets final : public tg::fw::AssetProvider {
 public:
  ProbeAssets(std::shared_ptr<const tg::fw::AssetProvider> base, std::string origins)
      : base_(std::move(base)) {
    if (!origins.empty()) {
      if (auto index = base_->get("/index.html")) {
        std::string page(index->begin(), index->end());
        const std::string directive = "connect-src 'self'";
        if (auto at = page.find(directive); at != std::string::npos) {
          page.insert(at + directive.size(), origins);
        }
        pages_["/index.html"] = page;
      }
    }
    pages_["/probe/frame.html"] =
        "<!doctype html><meta charset=\"utf-8\"><script src=\"/probe/frame.js\"></script>";
    pages_["/probe/frame.js"] = R"js(
(async () => {
  const outcome = { hasInternals: "__TG_INTERNALS__" in window };
  try {
    const reply = await window.webkit.messageHandlers.tgInvoke.postMessage(
      JSON.stringify(["", "probe_echo", { value: "from a frame" }]));
    outcome.message = JSON.parse(reply);
  } catch (error) {
    outcome.message = { thrown: String(error) };
  }
  try {
    const response = await fetch("/__tg/invoke/probe_bytes", { method: "POST", body: new Uint8Array([1]) });
    outcome.post = { status: response.status, text: await response.text() };
  } catch (error) {
    outcome.post = { thrown: String(error) };
  }
  parent.postMessage({ frame: location.search.slice(1), outcome }, "*");
})();
)js";
  }
  std::optional<tg::fw::Bytes> get(std::string_view key) const override {
    if (auto it = pages_.find(std::string(key)); it != pages_.end()) {
      return tg::fw::Bytes(it->second.begin(), it->second.end());
    }
    if (auto page = test_page(key)) return page;
    return base_->get(key);
  }
  void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit)
      const override {
    base_->iterate(visit);
  }
  std::span<const std::string_view> script_hashes() const override {
    return base_->script_hashes();
  }

 private:
  // A file of TG_PROBE_PAGES by its plain name: no folders, so a request never leaves it.
  static std::optional<tg::fw::Bytes> test_page(std::string_view key) {
    constexpr std::string_view prefix = "/probe/pages/";
    const char* folder = std::getenv("TG_PROBE_PAGES");
    if (!folder || !key.starts_with(prefix)) return std::nullopt;
    const std::string_view name = key.substr(prefix.size());
    if (name.empty() || name.front() == '.' ||
        name.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
            std::string_view::npos) {
      return std::nullopt;
    }
    std::ifstream file(std::string(folder) + "/" + std::string(name), std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    const std::string bytes = text.str();
    return tg::fw::Bytes(bytes.begin(), bytes.end());
  }

  std::shared_ptr<const tg::fw::AssetProvider> base_;
  std::map<std::string, std::string> pages_;
};

Result<tg::fw::Reply> report(CommandCall& call) {
  auto text = call.args().get<std::string>("text");
  if (!text) return tg::Error{text.error()};
  std::printf("probe: %s\n", text->c_str());
  std::fflush(stdout);
  return tg::fw::Reply(tg::fw::JsonValue(nullptr));
}

Result<tg::fw::Reply> echo(CommandCall& call) {
  auto value = call.args().get<Json>("value");
  if (!value) return tg::Error{value.error()};
  return tg::fw::Reply(
      tg::fw::JsonValue{{"value", *value}, {"onUiThread", tg::fw::on_main_thread()}});
}

Result<tg::fw::Reply> reverse_bytes(CommandCall& call) {
  const auto* bytes = std::get_if<tg::fw::Bytes>(&call.body);
  if (!bytes) return tg::Error{"probe_bytes takes raw bytes"};
  return tg::fw::Reply(tg::fw::Bytes(bytes->rbegin(), bytes->rend()));
}

Result<tg::fw::Reply> count_bytes(CommandCall& call) {
  const auto* bytes = std::get_if<tg::fw::Bytes>(&call.body);
  if (!bytes) return tg::Error{"probe_bytes_count takes raw bytes"};
  return tg::fw::Reply(tg::fw::JsonValue{{"count", bytes->size()}});
}

Result<tg::fw::Reply> args_in_order(CommandCall& call) {
  const auto args = call.args();
  if (auto name = args.get<std::string>("name"); !name) return tg::Error{name.error()};
  if (auto flag = args.get<bool>("flag"); !flag) return tg::Error{flag.error()};
  if (auto count = args.get<std::uint64_t>("count"); !count) return tg::Error{count.error()};
  return tg::fw::Reply(tg::fw::JsonValue(nullptr));
}

Result<tg::fw::Reply> emit(CommandCall& call) {
  const auto args = call.args();
  auto to = args.get<std::string>("to");
  auto event = args.get<std::string>("event");
  auto payload = args.get<Json>("payload");
  if (!to || !event || !payload) return tg::Error{"probe_emit takes to, event and payload"};
  if (auto sent = call.app.emit_to(*to, *event, *payload); !sent) return tg::Error{sent.error()};
  return tg::fw::Reply(tg::fw::JsonValue(nullptr));
}

// A record built on the native side, members deliberately out of alphabetical order: the page
// must see them as they were put in, in an event and in an answer.
Result<tg::fw::Reply> emit_record(CommandCall& call) {
  const tg::fw::JsonValue record = {{"zebra", 1}, {"apple", 2}, {"mango", {{"y", 1}, {"b", 2}}}};
  if (auto sent = call.app.emit_to("main", "probe-record", record); !sent) {
    return tg::Error{sent.error()};
  }
  return tg::fw::Reply(record);
}

// Waits until `count` calls of it run at the same time (or 15 seconds pass) and answers whether
// they did: asynchronous calls must never wait for each other.
Result<tg::fw::Reply> gather(CommandCall& call) {
  static std::mutex lock;
  static std::condition_variable arrived;
  static std::uint64_t running = 0;
  auto count = call.args().get<std::uint64_t>("count");
  if (!count) return tg::Error{count.error()};
  std::unique_lock guard(lock);
  ++running;
  arrived.notify_all();
  const bool together =
      arrived.wait_for(guard, std::chrono::seconds(15), [&] { return running >= *count; });
  return tg::fw::Reply(tg::fw::JsonValue(together));
}

Result<tg::fw::Reply> set_background(CommandCall& call) {
  auto on = call.args().get<bool>("on");
  if (!on) return tg::Error{on.error()};
  call.app.state<tg::mirror_shell::MirrorState>().set_background_flag(*on);
  return tg::fw::Reply(tg::fw::JsonValue(nullptr));
}

Result<tg::fw::Reply> show_tray(CommandCall& call) {
  tg::fw::Window* tray = call.app.window("tray");
  if (!tray) return tg::Error{"no tray panel"};
  (void)tray->show();
  (void)tray->set_focus();
  return tg::fw::Reply(tg::fw::JsonValue(nullptr));
}

Result<tg::fw::Reply> visible(CommandCall& call) {
  auto label = call.args().get<std::string>("label");
  if (!label) return tg::Error{label.error()};
  tg::fw::Window* window = call.app.window(*label);
  return tg::fw::Reply(tg::fw::JsonValue(window && window->is_visible().value()));
}

Result<tg::fw::Reply> home(CommandCall& call) {
  auto folder = call.app.home_dir();
  if (!folder) return tg::Error{folder.error()};
  return tg::fw::Reply(tg::fw::JsonValue{{"home", folder->string()}});
}

Result<tg::fw::Reply> show_main(CommandCall& call) {
  tg::shell::show_main_window(call.app);
  return tg::fw::Reply(tg::fw::JsonValue(nullptr));
}

// The test's next step for a page: the JSON of the file "<page>-<index>.json" in the folder
// TG_PROBE_STEPS, once the test has put it there (at most two minutes on).
Result<tg::fw::Reply> step(CommandCall& call) {
  const auto args = call.args();
  auto page = args.get<std::string>("page");
  auto index = args.get<std::uint64_t>("index");
  const char* folder = std::getenv("TG_PROBE_STEPS");
  if (!page || !index || !folder) return tg::Error{"probe_step takes page and index"};
  const std::string file =
      std::string(folder) + "/" + *page + "-" + std::to_string(*index) + ".json";
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(file);
    if (in) {
      auto json = tg::fw::JsonValue::parse(in, nullptr, false);
      if (json.is_discarded()) return tg::Error{"the step " + file + " is not JSON"};
      return tg::fw::Reply(json);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return tg::Error{"no step " + file};
}

// Test builds only: a monitor the display cannot give (a fractional scale) for the tray panel's
// placement, from TG_PROBE_MONITOR "scale,x,y,width,height,work x,y,width,height"; and a
// longer hold-back of the panel's reopen guard, from TG_PROBE_REOPEN_MS.
void adjust_tray(tg::fw::App& app) {
  auto& tray = app.state<tg::tray_panel::TrayPanel>();
  if (const char* hold = std::getenv("TG_PROBE_REOPEN_MS")) {
    tray.reopen_guard().set_hold_back(std::chrono::milliseconds(std::atoi(hold)));
  }
  const char* text = std::getenv("TG_PROBE_MONITOR");
  if (!text) return;
  double v[9] = {};
  if (std::sscanf(text, "%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5], &v[6], &v[7], &v[8]) != 9) {
    return;
  }
  tg::fw::Monitor monitor;
  monitor.scale_factor = v[0];
  const auto rect = [](const double* r) {
    return tg::fw::PhysicalRect{
        {static_cast<std::int32_t>(r[0]), static_cast<std::int32_t>(r[1])},
        {static_cast<std::uint32_t>(r[2]), static_cast<std::uint32_t>(r[3])}};
  };
  monitor.area = rect(v + 1);
  monitor.work_area = rect(v + 5);
  tray.set_monitor_lookup([monitor](tg::fw::App&, double x, double y) {
    const auto& a = monitor.area;
    const bool inside = x >= a.position.x && y >= a.position.y &&
                        x < a.position.x + static_cast<double>(a.size.width) &&
                        y < a.position.y + static_cast<double>(a.size.height);
    return inside ? std::optional<tg::fw::Monitor>(monitor) : std::nullopt;
  });
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProbeCommand {
  const char* name;
  CommandKind kind;
  std::vector<const char*> windows;
  tg::shell::CommandBody body;
};

std::vector<ProbeCommand> probe_commands() {
  return {
      {"probe_report", CommandKind::sync, {"main", "tray"}, report},
      {"probe_echo", CommandKind::sync, {"main"}, echo},
      {"probe_async_echo", CommandKind::async, {"main"}, echo},
      {"probe_bytes", CommandKind::async, {"main"}, reverse_bytes},
      {"probe_bytes_count", CommandKind::async, {"main"}, count_bytes},
      {"probe_args", CommandKind::sync, {"main"}, args_in_order},
      {"probe_emit", CommandKind::sync, {"main"}, emit},
      {"probe_emit_record", CommandKind::sync, {"main"}, emit_record},
      {"probe_async_record", CommandKind::async, {"main"}, emit_record},
      {"probe_gather", CommandKind::async, {"main"}, gather},
      {"probe_background", CommandKind::sync, {"main"}, set_background},
      {"probe_show_tray", CommandKind::sync, {"main"}, show_tray},
      {"probe_visible", CommandKind::sync, {"main"}, visible},
      {"probe_home", CommandKind::sync, {"main"}, home},
      {"probe_show_main", CommandKind::sync, {"main", "tray"}, show_main},
      {"probe_step", CommandKind::async, {"main", "tray"}, step},
  };
}

}  // namespace

// Set by --automation: a WebDriver session drives the main window.
bool g_automation = false;

// The service double's origins for the page (TG_PROBE_RUN_ENV, a JSON record of the page's
// run environment): a page script hands them to the page, and the application page is served
// with them added to its policy's connections.
std::string run_env_script(const std::string& record) {
  return "Object.defineProperty(window, \"__TG_RUN_ENV__\", {value: Object.freeze(" + record +
         "), enumerable: false});\n";
}

int run_probe(int argc, char** argv) {
  tg::RunExtension extension;
  if (const char* record = std::getenv("TG_PROBE_RUN_ENV")) {
    auto parsed = tg::fw::JsonValue::parse(record, nullptr, false);
    if (parsed.is_object()) {
      extension.plugins.push_back(std::make_unique<RunEnvPlugin>(run_env_script(parsed.dump())));
    }
  }
  // Files separated by ":", run as one script in the top-level document of each window.
  if (const char* scenario = std::getenv("TG_PROBE_SCENARIO")) {
    // Somewhere the test listens, for the scenarios that try to leave the app's page.
    const char* elsewhere = std::getenv("TG_PROBE_ELSEWHERE");
    std::string script = "(() => {\nconst probeElsewhere = " +
                         tg::fw::JsonValue(elsewhere ? elsewhere : "http://127.0.0.1:9/").dump() +
                         ";\n";
    std::stringstream files(scenario);
    for (std::string file; std::getline(files, file, ':');)
      script += read_file(file.c_str()) + "\n";
    extension.plugins.push_back(std::make_unique<ScenarioPlugin>(script + "})();\n"));
  }
  extension.commands = [](tg::shell::Dispatcher& dispatcher) {
    for (auto& command : probe_commands()) {
      dispatcher.add_command({command.name, command.windows.front(), command.kind, "probe"},
                             command.body);
    }
  };
  extension.context = [](tg::fw::Context& context) {
    context.automation = g_automation;
    context.assets = std::make_shared<ProbeAssets>(context.assets, service_origins());
    for (auto& command : probe_commands()) {
      for (const char* window : command.windows) context.acl.grant(command.name, window);
    }
  };
  // The update service of the test and the key its releases are signed with; the tray's
  // test monitor and hold-back.
  extension.after_setup = [](tg::fw::App& app) {
    const char* origin = std::getenv("TG_PROBE_UPDATE_ORIGIN");
    const char* key = std::getenv("TG_PROBE_UPDATE_KEY");
    if (origin && key) app.state<tg::updates::Updates>().use_test_source({origin, key});
    adjust_tray(app);
  };
  // A shorter wait for a running instance that does not answer, so tests need not sit out
  // the program's own.
  if (const char* wait = std::getenv("TG_PROBE_HAND_OVER_WAIT_MS")) {
    extension.hand_over_wait = std::chrono::milliseconds(std::atoi(wait));
  }
  return tg::run_with(argc, argv, std::move(extension));
}

int main(int argc, char** argv) {
  // Taken out before the program reads its arguments: only this test build knows it.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") {
      g_automation = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argv[kept] = nullptr;
  return tg::main_entry(kept, argv, run_probe);
}
