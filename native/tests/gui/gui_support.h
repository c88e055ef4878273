#pragma once

// Drives the real program under a private X server: starts Xvfb, runs the program (a test
// build that reports what its page says) inside dbus-run-session with its own HOME, reads its
// reports, and acts on its windows the way a window manager and a user would.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tg::gui {

using namespace std::chrono_literals;

// A private X server on a free display; stopped with the object.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  void start();

  pid_t pid_ = -1;
  std::string display_;
};

// A private D-Bus session bus that several runs of the program share; stopped with the object.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // "DBUS_SESSION_BUS_ADDRESS=..." for a run's environment.
  [[nodiscard]] std::string variable() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A temporary folder that stands in for the user's home; removed with the object.
class Home {
 public:
  Home();
  ~Home();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Options {
  Options() = default;
  Options(std::vector<std::string> arguments, std::string scenario_file)
      : args(std::move(arguments)), scenario(std::move(scenario_file)) {}

  std::vector<std::string> args;
  std::string scenario;  // a scenario file's name under the scenarios folder; empty for none
  // Another program to run in place of the test build (a benchmark's reference), and
  // whether to give it a D-Bus session of its own.
  std::string program;
  bool bus = true;
  // More of the program's environment, as NAME=value.
  std::vector<std::string> env;
};

// One run of the program.
class Program {
 public:
  Program(const XServer& server, const Home& home, Options options);
  ~Program();  // ends the program if it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The next report whose JSON has "step" equal to `step`, within the timeout.
  [[nodiscard]] std::optional<nlohmann::json> report(const std::string& step,
                                                     std::chrono::milliseconds timeout = 30s);
  // The exit code, waiting at most `timeout`; none when it still runs.
  [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);
  [[nodiscard]] bool running();
  // Sends `signal` to the program itself, which it is once it has reported (the shell that
  // starts it execs it) when it runs without a session bus of its own (`Options::bus` false).
  // SIGSTOP and SIGCONT stand for a hung instance.
  void signal(int signal);
  [[nodiscard]] std::string error_output() const;
  // Every report line read so far, for failure messages.
  [[nodiscard]] std::string transcript() const;

 private:
  bool read_some(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_ = -1;
  std::filesystem::path err_path_;
  std::string buffer_;
  std::vector<nlohmann::json> reports_;
  std::string transcript_;
  std::optional<int> exit_code_;
};

// The program's top-level windows on the server, found by their role (the window's label).
class Screen {
 public:
  explicit Screen(const XServer& server);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  [[nodiscard]] bool exists(const std::string& label);
  // How many top-level windows have this label: one per running instance of the program.
  [[nodiscard]] int count(const std::string& label);
  [[nodiscard]] bool viewable(const std::string& label);
  // Waits until the window is (or is not) viewable; answers whether it came to be.
  [[nodiscard]] bool wait_viewable(const std::string& label, bool viewable,
                                   std::chrono::milliseconds timeout = 30s);
  // What a window manager sends when the user closes the window.
  void request_close(const std::string& label);
  // Moves the keyboard focus to the window, as a click on it would.
  void focus(const std::string& label);
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Geometry&, const Geometry&) = default;
  };
  // The window's place and size on the screen; none when there is no such window.
  [[nodiscard]] std::optional<Geometry> geometry(const std::string& label);
  // Waits until the window's place and size are `wanted`; answers the last ones seen.
  [[nodiscard]] std::optional<Geometry> wait_geometry(const std::string& label,
                                                      const Geometry& wanted,
                                                      std::chrono::milliseconds timeout = 30s);
  // Puts the pointer at (x, y) on the screen. Without a window manager the X server gives the
  // focus to whatever lies under the pointer while no window holds it.
  void move_pointer(int x, int y);
  // The label of the window this one stands over (its transient-for window): none when it
  // stands alone, or when there is no such window.
  [[nodiscard]] std::optional<std::string> transient_for(const std::string& label);
  // Waits until the window holds the keyboard focus.
  [[nodiscard]] bool wait_focused(const std::string& label,
                                  std::chrono::milliseconds timeout = 30s);

 private:
  unsigned long find(const std::string& label);
  std::vector<unsigned long> find_all(const std::string& label);
  void* display_ = nullptr;
};

}  // namespace tg::gui
