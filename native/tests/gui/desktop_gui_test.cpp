// The real program on the desktop's conventions: one instance per session bus with sign-in
// links handed over, the URL scheme's handler entry, and addresses opened with the default
// handler of their scheme.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "gui/gui_support.h"

namespace tg::gui {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Options on_bus(const SessionBus& bus, std::vector<std::string> args, std::string scenario = {}) {
  Options options(std::move(args), std::move(scenario));
  options.bus = false;
  options.env = {bus.variable()};
  return options;
}

std::string link_of(std::size_t size) {
  std::string link = "tesselgrove://signed-in?code=";
  link.resize(size, 'z');
  return link;
}

TEST(SingleInstance, ASecondStartHandsOverItsLinkAndBringsTheWindowForward) {
  XServer server;
  SessionBus bus;
  Home home;
  Screen screen(server);
  Program first(server, home, on_bus(bus, {"--background"}, "sign_in.js"));
  auto listening = first.report("listening");
  ASSERT_TRUE(listening) << first.transcript() << first.error_output();
  EXPECT_EQ((*listening)["claims"], (Json{{{"ok", nullptr}}, {{"ok", nullptr}}}));
  ASSERT_FALSE(screen.viewable("main"));

  // A start with no link only brings the window forward, in background mode too.
  {
    Program second(server, home, on_bus(bus, {}));
    EXPECT_EQ(second.wait_exit(), 0) << second.error_output();
  }
  EXPECT_TRUE(screen.wait_viewable("main", true)) << first.transcript();

  struct Case {
    std::string arg;
    bool link;
  };
  const std::vector<Case> cases = {
      {"TesselGrove://SIGNED-IN?Code=AbC", true},
      {link_of(513), false},
      {link_of(512), true},
      {"tesselgrove://signed-in?a b", false},
      {"tesselgrove://signed-in?a\"b", false},
      {"tesselgrove://signed-in", true},
  };
  for (const Case& c : cases) {
    Program second(server, home, on_bus(bus, {"--background", c.arg}));
    EXPECT_EQ(second.wait_exit(), 0) << c.arg << second.error_output();
  }
  for (const Case& c : cases) {
    if (!c.link) continue;
    auto heard = first.report("sign-in", 10s);
    ASSERT_TRUE(heard) << c.arg << first.transcript();
    EXPECT_EQ((*heard)["link"], c.arg);
  }
  EXPECT_FALSE(first.report("sign-in", 1500ms)) << "each link arrives once, refused ones never";
  EXPECT_TRUE(first.running());

  // The scheme's handler: our entry, named the default in mimeapps.list.
  const fs::path entry = home.path() / ".local/share/applications/tesselgrove.desktop";
  EXPECT_NE(read(entry).find("\nMimeType=x-scheme-handler/tesselgrove;\n"), std::string::npos);
  EXPECT_NE(read(entry).find("\" %u\n"), std::string::npos);
  EXPECT_EQ(read(home.path() / ".config/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/tesselgrove=tesselgrove.desktop\n");
  const std::string query = "HOME='" + home.path().string() +
                            "' XDG_DATA_DIRS=/usr/share gio mime x-scheme-handler/tesselgrove 2>&1";
  std::string answer;
  if (FILE* pipe = ::popen(query.c_str(), "r")) {
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe)) answer += chunk;
    ::pclose(pipe);
  }
  EXPECT_NE(
      answer.find("Default application for “x-scheme-handler/tesselgrove”: tesselgrove.desktop"),
      std::string::npos)
      << answer;
}

TEST(SingleInstance, TwoStartsInTheSameInstantLeaveOneRunning) {
  XServer server;
  SessionBus bus;
  Home home;
  Program a(server, home, on_bus(bus, {}, "ready.js"));
  Program b(server, home, on_bus(bus, {}, "ready.js"));
  // One of them hands over and ends with 0; the other keeps running.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (a.running() && b.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  Program& ended = a.running() ? b : a;
  Program& kept = a.running() ? a : b;
  EXPECT_EQ(ended.wait_exit(1s), 0) << ended.error_output();
  EXPECT_TRUE(kept.report("ready")) << kept.transcript() << kept.error_output();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(kept.running());
}

TEST(SingleInstance, WithoutASessionBusALockAndASocketHandOver) {
  XServer server;
  Home home;
  Screen screen(server);
  Options first_options({"--background"}, "sign_in.js");
  first_options.bus = false;
  Program first(server, home, first_options);
  ASSERT_TRUE(first.report("listening")) << first.transcript() << first.error_output();
  // The guard's folder under the runtime folder is the user's alone.
  struct stat info {};
  ASSERT_EQ(::stat((home.path() / "tesselgrove").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  Options second_options({"tesselgrove://signed-in?via=socket"}, "");
  second_options.bus = false;
  Program second(server, home, second_options);
  EXPECT_EQ(second.wait_exit(), 0) << second.error_output();
  auto heard = first.report("sign-in", 10s);
  ASSERT_TRUE(heard) << first.transcript();
  EXPECT_EQ((*heard)["link"], "tesselgrove://signed-in?via=socket");
  EXPECT_TRUE(screen.wait_viewable("main", true));
}

// A second start that the running instance does not take ends with a line and exit code 1, in
// both modes: over the argument limit, and with the running instance stopped past the wait.
// One process and one window remain.
TEST(SingleInstance, ARefusedOrUnansweredHandOverEndsTheStartAndNeverRunsASecondInstance) {
  for (const bool with_bus : {true, false}) {
    SCOPED_TRACE(with_bus ? "session bus" : "lock and socket");
    XServer server;
    std::optional<SessionBus> bus;
    if (with_bus) bus.emplace();
    Home home;
    Screen screen(server);
    auto options = [&](std::vector<std::string> args, std::string scenario = {}) {
      Options made(std::move(args), std::move(scenario));
      made.bus = false;
      if (bus) made.env = {bus->variable()};
      made.env.push_back("TG_PROBE_HAND_OVER_WAIT_MS=3000");
      return made;
    };
    Program first(server, home, options({}, "ready.js"));
    ASSERT_TRUE(first.report("ready")) << first.transcript() << first.error_output();
    ASSERT_EQ(screen.count("main"), 1);

    std::vector<std::string> many;
    for (int i = 0; i < 5000; ++i) many.push_back("arg" + std::to_string(i));
    {
      Program second(server, home, options(many));
      EXPECT_EQ(second.wait_exit(), 1) << second.error_output();
      EXPECT_NE(second.error_output().find("at most 4096 arguments"), std::string::npos)
          << second.error_output();
    }
    {
      first.signal(SIGSTOP);
      Program second(server, home, options({"tesselgrove://signed-in?late"}));
      const auto code = second.wait_exit(60s);
      first.signal(SIGCONT);
      EXPECT_EQ(code, 1) << second.error_output();
      EXPECT_NE(second.error_output().find("did not answer within 3 seconds"), std::string::npos)
          << second.error_output();
    }
    EXPECT_TRUE(first.running());
    EXPECT_EQ(screen.count("main"), 1);
    // A start that fits, once the first answers again, is still taken.
    Program third(server, home, options({}));
    EXPECT_EQ(third.wait_exit(), 0) << third.error_output();
    EXPECT_EQ(screen.count("main"), 1);
  }
}

// Without a session bus, a local process that sends a hand-over a byte at a time never holds
// the window: its page keeps answering, and a real start behind it is still taken.
TEST(SingleInstance, ASlowPeerOnTheInstanceSocketNeverHoldsTheWindow) {
  XServer server;
  Home home;
  Options first_options({}, "ticks.js");
  first_options.bus = false;
  Program first(server, home, first_options);
  ASSERT_TRUE(first.report("ready")) << first.transcript() << first.error_output();

  const fs::path socket_path = home.path() / "tesselgrove" / "instance.sock";
  const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // One argument of a megabyte announced, then a byte every 1.9 s, until the test is done.
  std::atomic<bool> done = false;
  std::thread dripper([&] {
    const std::uint32_t head[2] = {1, 1u << 19};
    (void)!::send(peer, head, sizeof head, MSG_NOSIGNAL);
    while (!done) {
      if (::send(peer, "x", 1, MSG_NOSIGNAL) != 1) break;
      for (int i = 0; i < 19 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  // Ticks answered while the peer drips, ten of them past the ones already queued.
  for (int i = 0; i < 10; ++i) {
    auto tick = first.report("tick", 10s);
    EXPECT_TRUE(tick) << "tick " << i << first.transcript();
    if (!tick) break;
  }
  Options second_options({"tesselgrove://signed-in?behind"}, "");
  second_options.bus = false;
  Program second(server, home, second_options);
  EXPECT_EQ(second.wait_exit(), 0) << second.error_output();
  done = true;
  dripper.join();
  ::close(peer);
  EXPECT_TRUE(first.running());
}

TEST(Desktop, AddressesReachTheDefaultHandlerAndColoursAreChecked) {
  XServer server;
  Home home;
  // A stub default handler for https and mailto, writing each address it is given.
  const fs::path opener = home.path() / "opener.sh";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened.txt\"\n";
  ::chmod(opener.c_str(), 0755);
  fs::create_directories(home.path() / ".local/share/applications");
  fs::create_directories(home.path() / ".config");
  std::ofstream(home.path() / ".local/share/applications/stub-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Stub\nExec=\"" << opener.string()
      << "\" %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
  std::ofstream(home.path() / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=stub-opener.desktop\n"
         "x-scheme-handler/mailto=stub-opener.desktop\n";

  Program program(server, home, {{}, "desktop_calls.js"});
  auto desktop = program.report("desktop");
  ASSERT_TRUE(desktop) << program.transcript() << program.error_output();
  const Json refused = {{"err", "not an address the app opens"}};
  const std::map<std::string, Json> expected = {
      {"https://example.test/one?a=b", {{"ok", nullptr}}},
      {"mailto:someone@example.test", {{"ok", nullptr}}},
      {"file:///etc/passwd", refused},
      {"javascript:alert(1)", refused},
      {"https://example.test/a b", refused},
      {"tel:", refused},
      {"https://example.test/\"quoted\"", refused},
  };
  for (const auto& [url, answer] : expected) EXPECT_EQ((*desktop)["opened"][url], answer) << url;

  const fs::path opened = home.path() / "opened.txt";
  const std::string both = "https://example.test/one?a=b\nmailto:someone@example.test\n";
  for (int i = 0; i < 200 && read(opened).size() < both.size(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);  // nothing more arrives: refused ones started nothing
  std::string lines = read(opened);
  // The handler runs once per address, in whatever order the two starts finish.
  EXPECT_TRUE(lines == both ||
              lines == "mailto:someone@example.test\nhttps://example.test/one?a=b\n")
      << lines;

  // Background mode writes the autostart entry, and removes it again.
  const fs::path autostart = home.path() / ".config/autostart/tesselgrove.desktop";
  auto on = program.report("background-on");
  ASSERT_TRUE(on) << program.transcript();
  EXPECT_EQ((*on)["on"], (Json{{{"ok", nullptr}}, {{"ok", nullptr}}}));
  const std::string entry = read(autostart);
  EXPECT_NE(entry.find("\nExec=\"/"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\" --background\n"), std::string::npos) << entry;
  Screen screen(server);
  screen.request_close("main");
  auto off = program.report("background-off");
  ASSERT_TRUE(off) << program.transcript();
  EXPECT_EQ((*off)["off"], (Json{{{"ok", nullptr}}, {{"ok", nullptr}}}));
  EXPECT_EQ((*off)["visible"], true) << "turning background mode off brings the window back";
  EXPECT_FALSE(fs::exists(autostart));

  const Json& colors = (*desktop)["colors"];
  EXPECT_EQ(colors["good"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(colors["badPaper"], (Json{{"err", "invalid paper color"}}));
  EXPECT_EQ(colors["badInk"], (Json{{"err", "invalid ink color"}}));
  EXPECT_EQ(colors["bothBad"], (Json{{"err", "invalid paper color"}}));
}

}  // namespace
}  // namespace tg::gui
