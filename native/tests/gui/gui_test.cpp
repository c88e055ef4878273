// The real program under a private X server and D-Bus session: its page's calls and their
// refusals, its windows, its data folder and the page's storage across a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "gui/gui_support.h"
#include "gui/loopback_page.h"

namespace tg::gui {
namespace {

using Json = nlohmann::json;

// Masking with 0777 drops the file type bits, so a folder whose st_mode is 040700 gives 0700. If
// stat fails, info stays zeroed and the result is 0, which cannot equal the 0700 the storage test
// expects.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(Shell, ThePageCallsSyncAsyncAndByteCommandsAndHearsAnEvent) {
  // Locals are destroyed in reverse order, so the program ends before its home folder is removed
  // and its X server stops. The other tests declare the server and home before the program for the
  // same reason.
  XServer server;
  Home home;
  const std::string hex(64, 'c');
  const auto stored = home.path() / ".tesselgrove" / "files" / "b" / hex;
  std::filesystem::create_directories(stored.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program starts. "four" has no newline, which gives the size of 4 in the listing checked
  // below.
  std::ofstream(stored) << "four";
  Program program(server, home, {{}, "calls.js"});
  auto calls = program.report("calls");
  ASSERT_TRUE(calls) << program.transcript() << program.error_output();
  // The extra parentheses around Json{...} are needed: the preprocessor splits macro arguments at
  // commas inside braces, though not at commas inside parentheses.
  EXPECT_EQ((*calls)["sync"], (Json{{"ok", {{"value", {{"n", 1}}}, {"onUiThread", true}}}}));
  EXPECT_EQ((*calls)["async"], (Json{{"ok", {{"value", "later"}, {"onUiThread", false}}}}));
  EXPECT_EQ((*calls)["bytes"], (Json{{"ok", {250, 3, 2, 1}}}));
  EXPECT_EQ((*calls)["counted"], (Json{{"ok", {{"count", 5}}}}));
  EXPECT_EQ((*calls)["largeIntact"], true);
  EXPECT_EQ((*calls)["maximized"], (Json{{"ok", false}}));
  // The payload holds quotes and a closing script tag, text that would end a string literal or a
  // script element if it were spliced into page code unescaped.
  EXPECT_EQ((*calls)["event"], (Json{{"words", "\"quoted\" </script>"}}));

  EXPECT_EQ((*calls)["together"], true) << "asynchronous calls waited for each other";

  // Member order as the page reads it, in the raw text and in what the bridge hands over.
  const Json& ordered = (*calls)["ordered"];
  // These answers are compared as strings because nlohmann::json sorts object keys by default, so
  // a parsed object could not show the order they came in. MatchesRegex must match the whole
  // string, not just a part of it.
  for (const char* way : {"infoRaw", "infoAnswer"}) {
    EXPECT_THAT(ordered[way].get<std::string>(),
                testing::MatchesRegex(R"(\{"fast":(true|false),"whyNot":.*,"slotCaps":\[.*\],)"
                                      R"("pageMax":8388608.*\})"))
        << way;
  }
  for (const char* way : {"storedRaw", "storedAnswer"}) {
    // The name is the 64 letters of hex from above. Only the modification time varies between
    // runs, so it is the one value left open as digits.
    EXPECT_THAT(ordered[way].get<std::string>(),
                testing::MatchesRegex(R"(\[\{"rel":"b/c{64}","size":4,"modifiedAt":[0-9]+\}\])"))
        << way;
  }
  // The keys are deliberately not in alphabetical order, at both levels. Passing through a sorting
  // JSON object would put apple before mango and zebra, and b before y, and fail here.
  for (const char* way : {"recordRaw", "recordAnswer", "recordEvent"}) {
    EXPECT_EQ(ordered[way], R"({"zebra":1,"apple":2,"mango":{"y":1,"b":2}})") << way;
  }
}

TEST(Shell, FramesTheTrayPanelAndMalformedArgumentsAreRefused) {
  XServer server;
  Home home;
  // Declared before the program, so the listener outlives it and can answer for as long as the
  // page may ask.
  LoopbackPage elsewhere;
  Options options({}, "refusals.js");
  // The port is known only once the listener is up, so the address reaches the scenario through
  // the environment.
  options.env.push_back("TG_PROBE_ELSEWHERE=" + elsewhere.address());
  Program program(server, home, options);
  auto refusals = program.report("refusals");
  ASSERT_TRUE(refusals) << program.transcript() << program.error_output();
  auto tray = program.report("tray");
  ASSERT_TRUE(tray) << program.transcript();

  const Json refused_echo = {{"err", "Command probe_echo not allowed by ACL"}};
  for (const char* frame : {"same-origin", "sandboxed"}) {
    const Json& outcome = (*refusals)["frames"][frame];
    EXPECT_EQ(outcome["hasInternals"], false) << frame;
    EXPECT_EQ(outcome["message"], refused_echo) << frame;
  }
  // A frame of the app's own origin reaches the route but holds no token; a sandboxed one
  // is not even let read the answer.
  EXPECT_EQ((*refusals)["frames"]["same-origin"]["post"],
            (Json{{"status", 400}, {"text", "Command probe_bytes not allowed by ACL"}}));
  // The sandboxed frame's request must end in an exception in the page, not in a status and text
  // as for the same-origin frame.
  EXPECT_TRUE((*refusals)["frames"]["sandboxed"]["post"].contains("thrown"));

  // Grants are separate in both directions: here the tray panel is refused a command of the main
  // window, and the first entries of the table below refuse the main window the tray's own.
  EXPECT_EQ((*tray)["mainCommand"], (Json{{"err", "Command tray_status not allowed by ACL"}}));
  // The panel's own command answers; hidden, the panel only keeps the height.
  EXPECT_EQ((*tray)["ownCommand"], (Json{{"ok", nullptr}}));

  // The keys are the names under which the scenario reports each call. The messages tell the
  // stages apart: "not allowed by ACL" is a refusal by permission, "not found" a call that got
  // past it but has no body, and the "invalid args" and "missing required key" texts come from
  // decoding the arguments.
  const std::map<std::string, Json> expected = {
      {"main calls a tray command", {{"err", "Command tray_fit not allowed by ACL"}}},
      {"a name that differs only in case", {{"err", "Command Tray_fit not allowed by ACL"}}},
      {"a framework command no window is granted",
       {{"err", "Command plugin:window|set_size not allowed by ACL"}}},
      {"a granted command this platform has no body for",
       {{"err", "Command engine_open not found"}}},
      {"an install before any check", {{"err", "no update is ready"}}},
      {"a missing key", {{"err", "command probe_args missing required key name"}}},
      {"a value of the wrong type",
       {{"err",
         "invalid args `flag` for command `probe_args`: invalid type: string \"yes\", "
         "expected a boolean"}}},
      {"a negative unsigned",
       {{"err",
         "invalid args `count` for command `probe_args`: invalid value: integer `-1`, "
         "expected an unsigned integer"}}},
      {"a byte body for JSON arguments",
       {{"err",
         "command probe_args expected a value for key name but the IPC call used a bytes "
         "payload"}}},
      {"arguments in order", {{"ok", nullptr}}},
  };
  for (const auto& [name, outcome] : expected) {
    // A case the page did not report reads as null here, since operator[] on a mutable Json adds
    // the missing key, so it fails the comparison under its own name.
    EXPECT_EQ((*refusals)["calls"][name], outcome) << name;
  }
  EXPECT_EQ((*refusals)["opened"], true);
  // The page asked for the other address and got an answer, yet stayed on the app's own origin
  // (where its home route took it: the device's own shelf).
  EXPECT_GE(elsewhere.requests(), 1) << "the navigation never reached the live listener";
  // get<std::string>() throws on a value of another type, so the type is checked first and a bad
  // report fails the expectation below instead.
  const std::string still =
      (*refusals)["stillHere"].is_string() ? (*refusals)["stillHere"].get<std::string>() : "";
  EXPECT_TRUE(still.starts_with("tg-app://localhost/")) << still;
}

TEST(Shell, TheAssetProtocolServesStoredFilesAndNothingOutsideItsScope) {
  XServer server;
  Home home;
  const auto folder = home.path() / ".tesselgrove" / "files" / "t" / "probe";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "note.txt") << "kept words, stored";
  std::ofstream(home.path() / "secret.txt") << "not for the page";
  // The link's own path lies inside the served folder while its target lies outside, so a check of
  // the requested path's text alone would let it through.
  std::filesystem::create_symlink(home.path() / "secret.txt", folder / "link");
  Program program(server, home, {{}, "assets.js"});
  auto assets = program.report("assets");
  ASSERT_TRUE(assets) << program.transcript() << program.error_output();
  EXPECT_EQ((*assets)["inside"],
            (Json{{"status", 200}, {"text", "kept words, stored"}, {"type", "text/plain"}}));
  // In "kept words, stored" the letters of "words" are bytes 5 to 9, so the answer must be that
  // slice with status 206, not the whole file with 200.
  EXPECT_EQ((*assets)["range"], (Json{{"status", 206}, {"text", "words"}, {"type", "text/plain"}}));
  for (const char* refused : {"outside", "climbing", "linkOut", "folder"}) {
    EXPECT_EQ((*assets)[refused]["status"], 404) << refused << ": " << (*assets)[refused];
  }
}

TEST(Shell, TheMainWindowShowsUnlessStartedInTheBackground) {
  struct Case {
    std::vector<std::string> args;
    bool shown;
  };
  // The third case differs from the second only in a capital letter and must count as no option at
  // all, so the window shows.
  for (const Case& c :
       {Case{{}, true}, Case{{"--background"}, false}, Case{{"--Background"}, true}}) {
    // Each case gets a fresh server and home, so no window or stored setting of an earlier case
    // can affect it.
    XServer server;
    Home home;
    Screen screen(server);
    Program program(server, home, {c.args, "ready.js"});
    ASSERT_TRUE(program.report("ready")) << program.transcript() << program.error_output();
    // Both windows must exist before their visibility is asked, so that "not viewable" below
    // speaks of a hidden window and not of a missing one.
    ASSERT_TRUE(screen.exists("main"));
    ASSERT_TRUE(screen.exists("tray"));
    EXPECT_TRUE(screen.wait_viewable("main", c.shown, c.shown ? 30s : 5s))
        << testing::PrintToString(c.args);
    EXPECT_FALSE(screen.viewable("tray"));
  }
}

TEST(Shell, AFileWhereTheDataFolderShouldBeEndsTheStart) {
  XServer server;
  Home home;
  Screen screen(server);
  std::ofstream(home.path() / ".tesselgrove") << "not a folder";
  Program program(server, home, {});
  // Comparing the optional with 101 also fails when the wait runs out, because an empty optional
  // equals no number. Waiting for the end first also makes the error output complete.
  EXPECT_EQ(program.wait_exit(), 101);
  // The whole error output is compared, so one extra line from any library would fail the test as
  // well.
  EXPECT_EQ(program.error_output(),
            "error while running grove desktop: " + (home.path() / ".tesselgrove").string() +
                ": File exists\n");
  EXPECT_FALSE(screen.exists("main"));
}

TEST(Shell, ClosingTheMainWindowEndsTheProgramUnlessInBackgroundMode) {
  {
    XServer server;
    Home home;
    Screen screen(server);
    Program program(server, home, {{}, "ready.js"});
    ASSERT_TRUE(program.report("ready")) << program.transcript() << program.error_output();
    ASSERT_TRUE(screen.wait_viewable("main", true));
    screen.request_close("main");
    EXPECT_EQ(program.wait_exit(), 0) << program.error_output();
  }
  {
    XServer server;
    Home home;
    // No Screen takes part here: the scenario itself must cause the close, and the exit code shows
    // that it ends the program as the window manager's request does.
    Program program(server, home, {{}, "page_close.js"});
    ASSERT_TRUE(program.report("ready")) << program.transcript() << program.error_output();
    EXPECT_EQ(program.wait_exit(), 0) << program.error_output();
  }
  {
    XServer server;
    Home home;
    Screen screen(server);
    Program program(server, home, {{}, "background_on.js"});
    ASSERT_TRUE(program.report("ready")) << program.transcript() << program.error_output();
    ASSERT_TRUE(screen.wait_viewable("main", true));
    screen.request_close("main");
    // The page reports that it is hidden, so its scripts still run after the close. Only then does
    // running() mean that the program outlived the request.
    ASSERT_TRUE(program.report("hidden")) << program.transcript();
    EXPECT_TRUE(program.running()) << "the program keeps running in the background";
    // The page, still running in the hidden window, brings it back.
    ASSERT_TRUE(program.report("brought-back")) << program.transcript();
    EXPECT_TRUE(screen.wait_viewable("main", true));
  }
}

TEST(Shell, TheTrayPanelHidesOnCloseAndWhenItLosesTheFocus) {
  XServer server;
  Home home;
  Screen screen(server);
  Program program(server, home, {{}, "tray.js"});
  // The tray icon opens the panel; the page's probe command stands in for the click.
  ASSERT_TRUE(program.report("tray-shown")) << program.transcript() << program.error_output();
  ASSERT_TRUE(screen.wait_viewable("tray", true));
  screen.request_close("tray");
  // The main page opens the panel again only once it has seen it hidden.
  ASSERT_TRUE(program.report("tray-shown-again")) << program.transcript();
  EXPECT_TRUE(program.running());
  ASSERT_TRUE(screen.wait_viewable("tray", true));
  // The panel must hold the focus before the next step moves it to the main window; otherwise it
  // would have no focus to lose, and nothing would make it hide.
  ASSERT_TRUE(screen.wait_focused("tray"));
  screen.focus("main");
  EXPECT_TRUE(screen.wait_viewable("tray", false));
  EXPECT_TRUE(screen.exists("tray")) << "hidden, not destroyed";
  EXPECT_TRUE(screen.viewable("main"));
}

TEST(Shell, ThePagesStorageSurvivesARestartInThePrivateDataFolder) {
  XServer server;
  Home home;
  {
    Program program(server, home, {{}, "storage_write.js"});
    ASSERT_TRUE(program.report("written")) << program.transcript() << program.error_output();
    Screen screen(server);
    ASSERT_TRUE(screen.wait_viewable("main", true));
    screen.request_close("main");
    // The first run must have ended by itself before the second starts on the same home, so that
    // the second reads what was kept on disk and not what a live process still holds.
    ASSERT_EQ(program.wait_exit(), 0) << program.error_output();
  }
  const auto data = home.path() / ".tesselgrove";
  // 0700 gives the owner full access and group and others none. It is checked after a complete
  // run, when the program has made its folders.
  for (const char* folder : {"", "files", "webview"}) {
    EXPECT_EQ(mode_of(data / folder), 0700u) << folder;
  }
  Program program(server, home, {{}, "storage_read.js"});
  auto read = program.report("read");
  ASSERT_TRUE(read) << program.transcript() << program.error_output();
  EXPECT_EQ((*read)["local"], "kept in local storage");
  EXPECT_EQ((*read)["stored"], (Json{{"words", "kept in IndexedDB"}}));
}

TEST(Shell, AWindowManagerCloseLetsThePageSaveFirst) {
  XServer server;
  Home home;
  {
    Screen screen(server);
    Program program(server, home, {{}, "leave_write.js"});
    ASSERT_TRUE(program.report("ready")) << program.transcript() << program.error_output();
    ASSERT_TRUE(screen.wait_viewable("main", true));
    screen.request_close("main");
    // The report must come before the exit, but it shows only that the page believes it has saved.
    // The second run below proves that the words reached the disk.
    EXPECT_TRUE(program.report("saved")) << program.transcript();
    ASSERT_EQ(program.wait_exit(), 0) << program.error_output();
  }
  Program program(server, home, {{}, "storage_read.js"});
  auto read = program.report("read");
  ASSERT_TRUE(read) << program.transcript() << program.error_output();
  EXPECT_EQ((*read)["stored"], (Json{{"words", "saved on the way out"}}));
}

// WebKit hands the page one key at a time, so a close request can overtake keys still queued:
// the shell says how many it handed the page, and the page waits until it has seen as many.
TEST(Shell, ACloseTellsThePageHowManyKeysItHandedIt) {
  XServer server;
  Home home;
  Screen screen(server);
  Program program(server, home, {{}, "keys_count.js"});
  ASSERT_TRUE(program.report("ready")) << program.transcript() << program.error_output();
  ASSERT_TRUE(screen.wait_viewable("main", true));
  screen.focus("main");
  ASSERT_TRUE(screen.wait_focused("main"));
  // Letters, capitals (with Shift) and modifiers alone: the page leaves those unhandled, and
  // WebKit passes such a key through GTK again.
  const std::string xdotool = "DISPLAY=" + server.display() + " xdotool ";
  // DISPLAY is set for this command alone, so the keys go to the private server. A result other
  // than 0, as when xdotool is not installed, stops the test here.
  ASSERT_EQ(std::system((xdotool + "type --delay 15 'ab CD'").c_str()), 0);
  ASSERT_EQ(std::system((xdotool + "key --delay 15 shift ctrl BackSpace").c_str()), 0);
  // Keeps the newest key report. The loop ends after two seconds without one, so the page has
  // caught up before the close is requested and the counts can be compared exactly.
  std::optional<Json> last;
  while (auto key = program.report("key", std::chrono::milliseconds(2000))) last = key;
  ASSERT_TRUE(last) << program.transcript();
  const int seen = (*last)["seen"].get<int>();
  // 'ab CD' is five characters and the second command presses three keys, which makes eight. It is
  // a lower bound because the Shift presses for the capitals may be reported too.
  EXPECT_GE(seen, 8) << program.transcript();
  screen.request_close("main");
  auto close = program.report("close");
  ASSERT_TRUE(close) << program.transcript();
  // "keys" is the shell's count of keys handed over and "seen" the page's own count. Both must
  // equal the last count reported before the close.
  EXPECT_EQ((*close)["keys"], seen) << program.transcript();
  EXPECT_EQ((*close)["seen"], seen);
  ASSERT_EQ(program.wait_exit(), 0) << program.error_output();
}

TEST(Shell, ACloseGoesAheadWhenALeaveListenerNeverEnds) {
  XServer server;
  Home home;
  Screen screen(server);
  Program program(server, home, {{}, "leave_hang.js"});
  ASSERT_TRUE(program.report("ready")) << program.transcript() << program.error_output();
  ASSERT_TRUE(screen.wait_viewable("main", true));
  screen.request_close("main");
  ASSERT_TRUE(program.report("asked")) << program.transcript();
  // The clock starts when the page says it was asked, so the time the request took to reach it is
  // not counted against the bound.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(program.wait_exit(), 0) << program.error_output();
  // The shell's grace is five seconds; half a second more covers the program's own ending,
  // which a sanitizer build on a loaded machine stretches further.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::chrono::milliseconds kBound{10000};
#else
  constexpr std::chrono::milliseconds kBound{5500};
#endif
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kBound);
}

}  // namespace
}  // namespace tg::gui
