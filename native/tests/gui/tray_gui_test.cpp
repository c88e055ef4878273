// The tray on the real program: a test notification host on a private session bus finds the
// icon, clicks it and its menu; the panel's place and size are read off the X server, and the
// pages run the tray commands as the test puts them down.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

#include "gui/gui_support.h"
#include "gui/notification_host.h"

namespace tg::gui {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using Geometry = Screen::Geometry;

// The commands each page is to run, as files the page's scenario waits for.
class Steps {
 public:
  explicit Steps(const Home& home) : folder_(home.path() / "steps") {
    fs::create_directories(folder_);
  }
  [[nodiscard]] std::string variable() const { return "TG_PROBE_STEPS=" + folder_.string(); }
  // The page runs `command` with `args` and reports its answer as the step `name`.
  void put(const std::string& page, const std::string& name, const std::string& command,
           Json args = Json::object()) {
    const int index = next_[page]++;
    const fs::path file = folder_ / (page + "-" + std::to_string(index) + ".json");
    const fs::path part = folder_ / ("." + page + "-" + std::to_string(index));
    std::ofstream(part) << Json{{"name", name}, {"command", command}, {"args", args}}.dump();
    fs::rename(part, file);
  }

 private:
  fs::path folder_;
  std::map<std::string, int> next_;
};

// One run of the program with its own X server, session bus, home, notification host and
// steps; nothing is shared with another test process.
struct Tray {
  explicit Tray(std::vector<std::string> args, std::vector<std::string> env = {},
                bool watcher_now = true)
      : screen(server), host(bus.address(), watcher_now), steps(home) {
    Options options(std::move(args), "tray_steps.js");
    options.bus = false;
    options.env = {bus.variable(), steps.variable()};
    options.env.insert(options.env.end(), env.begin(), env.end());
    // The pointer rests where no window of the program ever is: without a window manager,
    // a panel opening under it would take and lose the focus with the pointer's moves.
    screen.move_pointer(1279, 0);
    program.emplace(server, home, std::move(options));
  }

  // Runs a command in a page and answers its outcome ({"ok": ...} or {"err": ...}).
  Json run(const std::string& page, const std::string& command, Json args = Json::object()) {
    const std::string name = page + "-" + std::to_string(++count);
    steps.put(page, name, command, std::move(args));
    auto answer = program->report(name);
    if (!answer) return Json{{"missing", name}};
    return (*answer)["answer"];
  }

  // Background mode on through the page, and the icon the host then finds.
  std::string icon_shown() {
    EXPECT_EQ(run("main", "mirror_background", {{"on", true}}), (Json{{"ok", nullptr}}));
    auto item = host.wait_item(30s);
    EXPECT_TRUE(item) << program->transcript() << program->error_output();
    return item.value_or("");
  }

  XServer server;
  SessionBus bus;
  Home home;
  Screen screen;
  NotificationHost host;
  Steps steps;
  std::optional<Program> program;
  int count = 0;
};

const Json kNull = {{"ok", nullptr}};

std::string text_of(GVariant* value) {
  if (!value) return "<none>";
  std::string out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    out = g_variant_get_string(value, nullptr);
  } else {
    gchar* printed = g_variant_print(value, FALSE);
    out = printed;
    g_free(printed);
  }
  g_variant_unref(value);
  return out;
}

TEST(Tray, AClickOpensThePanelAtTheWorkedExampleAndASecondHidesIt) {
  // A monitor of scale 1.5 whose bottom 40 pixels are a panel: the display itself offers
  // whole scales only.
  Tray tray({"--background"}, {"TG_PROBE_MONITOR=1.5,0,0,1280,1024,0,0,1280,984"});
  ASSERT_TRUE(tray.program->report("ready")) << tray.program->error_output();
  const std::string item = tray.icon_shown();
  ASSERT_FALSE(item.empty());

  EXPECT_EQ(text_of(tray.host.item_property(item, "Id")), "tesselgrove");
  EXPECT_EQ(text_of(tray.host.item_property(item, "Title")), "Tessel Grove");
  EXPECT_EQ(text_of(tray.host.item_property(item, "ItemIsMenu")), "false");
  EXPECT_EQ(text_of(tray.host.item_property(item, "Status")), "Active");
  // The application's 32 x 32 window icon, as ARGB.
  GVariant* pixmaps = tray.host.item_property(item, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 icon_width = 0, icon_height = 0;
  GVariant* pixels = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &icon_width, &icon_height, &pixels);
  EXPECT_EQ(icon_width, 32);
  EXPECT_EQ(icon_height, 32);
  EXPECT_EQ(g_variant_n_children(pixels), 32u * 32u * 4u);
  g_variant_unref(pixels);
  g_variant_unref(pixmaps);
  using Item = std::pair<int, std::string>;
  EXPECT_EQ(tray.host.menu_items(item), (std::vector<Item>{{1, "Open Tessel Grove"}, {2, "Quit"}}));

  ASSERT_TRUE(tray.host.activate(item, 1000, 1010));
  ASSERT_TRUE(tray.screen.wait_viewable("tray", true));
  // 320 x 380 logical is 480 x 570 physical, centred on the click and 18 pixels (12 logical)
  // above the work area's bottom: 984 - 18 - 570 = 396. The panel's page then fits the panel to
  // what it shows, keeping the edge the panel hangs from (the fit tests below): the placement is
  // its left edge at 760 and its bottom edge at 984 - 18 = 966, whichever size is seen.
  std::optional<Geometry> seen;
  for (int i = 0; i < 600; ++i) {
    seen = tray.screen.geometry("tray");
    if (seen && seen->x == 760 && seen->y + seen->height == 966) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->x, 760);
  EXPECT_EQ(seen->y + seen->height, 966);
  EXPECT_TRUE(*seen == (Geometry{760, 396, 480, 570}) || seen->height < 570)
      << seen->x << "," << seen->y << " " << seen->width << "x" << seen->height;

  ASSERT_TRUE(tray.host.activate(item, 1000, 1010));
  EXPECT_TRUE(tray.screen.wait_viewable("tray", false));
  EXPECT_TRUE(tray.program->running());
}

// The panel fitted on that monitor keeps its bottom edge above a bottom panel, and its top
// edge below a top one. The display's own scale is 1, so a fitted panel is 320 pixels wide.
TEST(Tray, AFitKeepsTheEdgeThePanelHangsFrom) {
  struct Case {
    const char* what;
    const char* work;  // the work area on the 1280 x 1024 monitor of scale 1.5
    int click_y;
    Geometry opened, fitted;
  };
  const std::vector<Case> cases = {
      {"a bottom panel", "0,0,1280,984", 1010, {760, 396, 480, 570}, {760, 766, 320, 200}},
      {"a top panel", "0,40,1280,984", 10, {760, 58, 480, 570}, {760, 58, 320, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tray tray({"--background"}, {std::string("TG_PROBE_MONITOR=1.5,0,0,1280,1024,") + c.work});
    ASSERT_TRUE(tray.program->report("ready")) << tray.program->error_output();
    const std::string item = tray.icon_shown();
    ASSERT_FALSE(item.empty());
    ASSERT_TRUE(tray.host.activate(item, 1000, c.click_y));
    ASSERT_TRUE(tray.screen.wait_viewable("tray", true));
    EXPECT_EQ(tray.screen.wait_geometry("tray", c.opened), c.opened);
    EXPECT_EQ(tray.run("tray", "tray_fit", {{"height", 200}}), kNull);
    EXPECT_EQ(tray.screen.wait_geometry("tray", c.fitted), c.fitted);
  }
}

// The panel at GDK's own scales on a 1280 x 1024 screen whose work area is all of it.
TEST(Tray, FitClampsTheHeightAndKeepsTheBottomEdgeAtScalesOneAndTwo) {
  for (const int s : {1, 2}) {
    SCOPED_TRACE("scale " + std::to_string(s));
    Tray tray({"--background"}, {"GDK_SCALE=" + std::to_string(s)});
    ASSERT_TRUE(tray.program->report("ready")) << tray.program->error_output();
    const std::string item = tray.icon_shown();
    ASSERT_FALSE(item.empty());
    const int width = 320 * s, margin = 12 * s, bottom = 1024 - margin;
    // Centred on x = 1000 unless that passes the right margin.
    const int left = std::min(1000 - width / 2, 1280 - margin - width);
    const auto at = [&](int logical_height) {
      return Geometry{left, bottom - logical_height * s, width, logical_height * s};
    };

    ASSERT_TRUE(tray.host.activate(item, 1000, 1010));
    ASSERT_TRUE(tray.screen.wait_viewable("tray", true)) << tray.program->error_output();
    EXPECT_EQ(tray.screen.wait_geometry("tray", at(380)), at(380));

    struct Case {
      double asked;
      int kept;
    };
    for (const Case c : {Case{90, 140}, Case{500, 380}, Case{139.5, 140}, Case{200, 200}}) {
      EXPECT_EQ(tray.run("tray", "tray_fit", {{"height", c.asked}}), kNull) << c.asked;
      EXPECT_EQ(tray.screen.wait_geometry("tray", at(c.kept)), at(c.kept)) << c.asked;
    }

    // Hidden, the panel only keeps the height; the next click opens it at that height.
    ASSERT_TRUE(tray.host.activate(item, 1000, 1010));
    ASSERT_TRUE(tray.screen.wait_viewable("tray", false));
    EXPECT_EQ(tray.run("tray", "tray_fit", {{"height", 250}}), kNull);
    ASSERT_TRUE(tray.host.activate(item, 1000, 1010));
    ASSERT_TRUE(tray.screen.wait_viewable("tray", true)) << tray.program->error_output();
    EXPECT_EQ(tray.screen.wait_geometry("tray", at(250)), at(250));
  }
}

TEST(Tray, TheMenusOpenAndQuitWorkThroughItsEvents) {
  Tray tray({"--background"});
  ASSERT_TRUE(tray.program->report("ready")) << tray.program->error_output();
  const std::string item = tray.icon_shown();
  ASSERT_FALSE(item.empty());
  ASSERT_FALSE(tray.screen.viewable("main"));

  std::string error;
  EXPECT_TRUE(tray.host.click_menu(item, "Open Tessel Grove", &error)) << error;
  EXPECT_TRUE(tray.screen.wait_viewable("main", true));
  EXPECT_TRUE(tray.screen.wait_focused("main"));

  // A menu item the menu does not have is refused, and nothing happens.
  GVariant* refused =
      tray.host.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", 7, "clicked", g_variant_new_int32(0), 0u), &error);
  EXPECT_EQ(refused, nullptr);
  // In a group, an unknown id is named back and the rest still runs: "Open" brings the
  // window, hidden again by a close in background mode, back.
  tray.screen.request_close("main");
  ASSERT_TRUE(tray.screen.wait_viewable("main", false));
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", 7, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 1, "clicked", g_variant_new_int32(0), 0u);
  GVariant* group = tray.host.call(item, "/MenuBar", "com.canonical.dbusmenu", "EventGroup",
                                   g_variant_new("(a(isvu))", &events), &error);
  ASSERT_NE(group, nullptr) << error;
  EXPECT_EQ(text_of(group), "([7],)");
  EXPECT_TRUE(tray.screen.wait_viewable("main", true));
  EXPECT_TRUE(tray.program->running());

  EXPECT_TRUE(tray.host.click_menu(item, "Quit", &error)) << error;
  EXPECT_EQ(tray.program->wait_exit(), 0) << tray.program->error_output();
}

TEST(Tray, AClickRightAfterTheFocusLossHideDoesNothingOnce) {
  // The hold-back is stretched for the test, so that no timing of a loaded machine decides.
  Tray tray({}, {"TG_PROBE_REOPEN_MS=120000"});
  ASSERT_TRUE(tray.program->report("ready")) << tray.program->error_output();
  ASSERT_TRUE(tray.screen.wait_viewable("main", true));
  const std::string item = tray.icon_shown();
  ASSERT_FALSE(item.empty());

  ASSERT_TRUE(tray.host.activate(item, 600, 900));
  ASSERT_TRUE(tray.screen.wait_viewable("tray", true));
  ASSERT_TRUE(tray.screen.wait_focused("tray"));
  // A click elsewhere takes the focus: the panel hides itself.
  tray.screen.focus("main");
  ASSERT_TRUE(tray.screen.wait_viewable("tray", false));
  // The click that took the focus arrives: it was meant to close the panel, and does nothing.
  ASSERT_TRUE(tray.host.activate(item, 600, 900));
  // Held back once only: the next click opens the panel again, and it stays open.
  ASSERT_TRUE(tray.host.activate(item, 600, 900));
  EXPECT_TRUE(tray.screen.wait_viewable("tray", true));
  EXPECT_TRUE(tray.screen.wait_focused("tray"));

  // A click that hides the panel holds nothing back: the next opens it at once.
  ASSERT_TRUE(tray.host.activate(item, 600, 900));
  ASSERT_TRUE(tray.screen.wait_viewable("tray", false));
  ASSERT_TRUE(tray.host.activate(item, 600, 900));
  EXPECT_TRUE(tray.screen.wait_viewable("tray", true));
  EXPECT_TRUE(tray.screen.wait_focused("tray"));
}

TEST(Tray, ASaveDialogStandsOverTheWindowThatAskedNotOverTheFocusedPanel) {
  Tray tray({});
  ASSERT_TRUE(tray.program->report("ready")) << tray.program->error_output();
  ASSERT_TRUE(tray.screen.wait_viewable("main", true));
  EXPECT_EQ(tray.run("main", "probe_show_tray"), kNull);
  ASSERT_TRUE(tray.screen.wait_focused("tray"));
  // The main page asks while the panel holds the focus; the answer comes once the dialog ends.
  const std::string chooser = "GtkFileChooserDialog";
  tray.steps.put("main", "saved", "plugin:dialog|save",
                 {{"options", {{"title", "Save as"}, {"defaultPath", "Plan.md"}}}});
  bool shown = false;
  for (int i = 0; i < 600 && !(shown = tray.screen.exists(chooser)); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(shown) << tray.program->transcript() << tray.program->error_output();
  EXPECT_EQ(tray.screen.transient_for(chooser), std::optional<std::string>("main"));
  tray.screen.request_close(chooser);
  auto answer = tray.program->report("saved");
  ASSERT_TRUE(answer) << tray.program->transcript();
  EXPECT_EQ((*answer)["answer"], kNull) << "a dialog closed unanswered chose nothing";
}

TEST(Tray, BackgroundModeShowsAndHidesTheIconAndAWatcherThatComesLaterIsTold) {
  Tray tray({"--background"}, {}, /*watcher_now=*/false);
  ASSERT_TRUE(tray.program->report("ready")) << tray.program->error_output();
  EXPECT_EQ(tray.run("main", "mirror_background", {{"on", true}}), kNull);
  EXPECT_TRUE(tray.host.registrations().empty());

  tray.host.own_watcher();
  auto first = tray.host.wait_item(30s);
  ASSERT_TRUE(first) << tray.program->transcript();

  EXPECT_EQ(tray.run("main", "mirror_background", {{"on", false}}), kNull);
  EXPECT_TRUE(tray.host.wait_no_item(30s));
  // Turning background mode off brings the main window back.
  EXPECT_TRUE(tray.screen.wait_viewable("main", true));

  EXPECT_EQ(tray.run("main", "mirror_background", {{"on", true}}), kNull);
  auto second = tray.host.wait_item(30s);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(tray.host.registrations().size(), 2u);
}

TEST(Tray, TheCommandsCarryThePanelsRequestsToTheMainPageAndBack) {
  Tray tray({"--background"});
  ASSERT_TRUE(tray.program->report("ready")) << tray.program->error_output();
  ASSERT_TRUE(tray.program->report("ready")) << tray.program->error_output();
  const std::string item = tray.icon_shown();
  ASSERT_FALSE(item.empty());
  auto heard = [&](const std::string& event) {
    auto report = tray.program->report("event " + event);
    return report ? (*report)["payload"] : Json("<not heard>");
  };

  const std::string longest(64, 's');
  EXPECT_EQ(tray.run("tray", "tray_toggle",
                     {{"shelfId", "s1"}, {"on", false}, {"deleteForGood", {"a.md", "b"}}}),
            kNull);
  EXPECT_EQ(heard("tray-toggle"),
            (Json{{"shelfId", "s1"}, {"on", false}, {"deleteForGood", {"a.md", "b"}}}));
  EXPECT_EQ(tray.run("tray", "tray_toggle", {{"shelfId", longest}, {"on", true}}), kNull);
  EXPECT_EQ(heard("tray-toggle"),
            (Json{{"shelfId", longest}, {"on", true}, {"deleteForGood", Json::array()}}));
  const Json not_a_shelf = {{"err", "not a shelf id"}};
  EXPECT_EQ(tray.run("tray", "tray_toggle", {{"shelfId", ""}, {"on", true}}), not_a_shelf);
  EXPECT_EQ(tray.run("tray", "tray_toggle", {{"shelfId", longest + "s"}, {"on", true}}),
            not_a_shelf);
  EXPECT_EQ(tray.run("tray", "tray_erase_plan", {{"shelfId", ""}}), not_a_shelf);
  EXPECT_EQ(tray.run("tray", "tray_erase_plan", {{"shelfId", "s1"}}), kNull);
  EXPECT_EQ(heard("tray-erase-plan"), (Json{{"shelfId", "s1"}}));

  // The main page answers the panel.
  EXPECT_EQ(tray.run("main", "tray_erase_plan_ready", {{"shelfId", "s1"}, {"plan", "null"}}),
            kNull);
  EXPECT_EQ(heard("tray-erase-plan-ready"), (Json{{"shelfId", "s1"}, {"plan", "null"}}));
  // The main page keeps the panel's rows itself: the shelf the panel turned on is among them.
  const Json kept = tray.run("tray", "tray_status_get");
  ASSERT_TRUE(kept.contains("ok") && kept["ok"].is_string()) << kept;
  const Json page_rows = Json::parse(kept["ok"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(page_rows.is_array()) << kept;
  EXPECT_TRUE(std::any_of(page_rows.begin(), page_rows.end(), [&](const Json& row) {
    return row.value("shelfId", "") == longest && row.value("on", false);
  })) << kept;
  const std::string rows = R"([{"shelfId":"s1","state":"on"}])";
  EXPECT_EQ(tray.run("main", "tray_status", {{"status", rows}}), kNull);
  // The page's own sends may come first; the test's rows arrive among the next few.
  Json last;
  for (int i = 0; i < 10 && last != Json(rows); ++i) last = heard("tray-status");
  EXPECT_EQ(last, Json(rows));
  EXPECT_EQ(tray.run("tray", "tray_status_get"), (Json{{"ok", rows}}));

  // Each page may call only its own tray commands.
  EXPECT_EQ(tray.run("tray", "tray_status", {{"status", "x"}}),
            (Json{{"err", "Command tray_status not allowed by ACL"}}));
  EXPECT_EQ(tray.run("main", "tray_fit", {{"height", 200}}),
            (Json{{"err", "Command tray_fit not allowed by ACL"}}));

  // A folder name that is not one plain name is refused, and the panel is hidden already.
  ASSERT_TRUE(tray.host.activate(item, 500, 900));
  ASSERT_TRUE(tray.screen.wait_viewable("tray", true));
  EXPECT_EQ(tray.run("tray", "tray_open_folder", {{"folder", "a\\b"}}),
            (Json{{"err", "not a shelf folder: a\\b"}}));
  EXPECT_FALSE(tray.screen.viewable("tray"));

  // Opening the app from the panel hides the panel and brings the main window forward.
  ASSERT_TRUE(tray.host.activate(item, 500, 900));
  ASSERT_TRUE(tray.screen.wait_viewable("tray", true));
  EXPECT_EQ(tray.run("tray", "tray_open_app"), kNull);
  EXPECT_TRUE(tray.screen.wait_viewable("main", true));
  EXPECT_FALSE(tray.screen.viewable("tray"));

  tray.steps.put("tray", "quit", "tray_quit");
  EXPECT_EQ(tray.program->wait_exit(), 0) << tray.program->error_output();
}

TEST(Tray, WithoutASessionBusTheIconIsAbsentAndNothingFails) {
  XServer server;
  Home home;
  Steps steps(home);
  Screen screen(server);
  Options options({"--background"}, "tray_steps.js");
  options.bus = false;
  options.env = {steps.variable()};
  Program program(server, home, options);
  ASSERT_TRUE(program.report("ready")) << program.transcript() << program.error_output();
  steps.put("main", "on", "mirror_background", {{"on", true}});
  auto on = program.report("on");
  ASSERT_TRUE(on) << program.error_output();
  EXPECT_EQ((*on)["answer"], kNull);
  // Background mode still works: closing the shown main window only hides it.
  steps.put("main", "show", "probe_show_main");
  ASSERT_TRUE(program.report("show"));
  ASSERT_TRUE(screen.wait_viewable("main", true));
  screen.request_close("main");
  EXPECT_TRUE(screen.wait_viewable("main", false));
  EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace tg::gui
