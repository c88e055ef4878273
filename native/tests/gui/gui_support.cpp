/*
 * Runs the GUI tests' child processes and looks at their windows. An X server, a D-Bus daemon and
 * the program under test are each spawned in a process group of their own, with a pipe back to the
 * test, and their destructors stop that group. A program can only start once a server and a home
 * folder exist, because its environment is built from both. Its standard output is cut into lines,
 * and those marked as probe reports wait in a queue until a test asks for them by step. Window
 * checks go over a separate X connection and find windows by their role property.
 */
#include "gui/gui_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tg::gui {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds the null-terminated array that the spawn calls expect. The pointers borrow from the
// strings, so the texts must outlive the result and stay unchanged. A temporary result is enough
// at the call sites, since it lives until the spawn call returns.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Ends a child that was spawned as the leader of its own group: SIGTERM first, up to 50 checks 100
// ms apart, so about 5 seconds, then SIGKILL and a blocking wait that reaps it.
void stop_group(pid_t pid) {
  // A pid of 0 would turn the kill below into a signal to the test's own group.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

XServer::XServer() {
  // Servers started side by side may reach for the same free display; the loser exits at
  // once, and another try finds the next one.
  for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
    // The pause grows with each try, 87 ms before the second and 124 ms before the third, so that
    // competing servers drift apart.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50 + 37 * attempt));
    // A server that gives no number leaves display_ empty, which keeps the loop going. A failed
    // pipe or spawn throws instead and ends the tries at once.
    start();
  }
  if (display_.empty()) throw std::runtime_error("Xvfb gave no display");
}

void XServer::start() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("no pipe for Xvfb");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // Xvfb picks a free display itself and writes its number to the descriptor named here. The child
  // inherits that write end because only the read end is marked close-on-exec. With -noreset the
  // server keeps its state when the last client disconnects.
  std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                   "-screen",   "0",          "1280x1024x24",
                                   "-nolisten", "tcp",        "-noreset"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // No group is set, so the default of 0 applies and the child leads a new group whose id is its
  // own pid. stop_group relies on that when it signals the negative pid.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, "Xvfb", &actions, &attributes, pointers(args).data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    throw std::runtime_error("Xvfb could not start: run tools/setup.sh to install it");
  }
  // Xvfb writes the display number once it accepts connections.
  pollfd ready{fds[0], POLLIN, 0};
  char number[32] = {};
  ssize_t n = 0;
  // Waits up to 20 seconds. The write end is already closed on this side, so an Xvfb that exits
  // early shows as end of file with n at 0 rather than using up the whole wait.
  if (::poll(&ready, 1, 20000) > 0) n = ::read(fds[0], number, sizeof number - 1);
  ::close(fds[0]);
  // The number comes with a newline, so one byte or none holds no display. Reading "99\n" gives n
  // = 3 and the display ":99". In the other case the child is stopped and display_ stays empty for
  // the next try.
  if (n > 1) {
    pid_ = pid;
    display_ = ":" + std::string(number, static_cast<std::size_t>(n - 1));
    return;
  }
  stop_group(pid);
}

XServer::~XServer() {
  stop_group(pid_);
}

SessionBus::SessionBus() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("no pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // With --nofork the daemon stays the process that was spawned, so pid_ remains the one to stop
  // and reap. The address is printed to the inherited write end of the pipe.
  std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                   "--print-address=" + std::to_string(fds[1])};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  const int spawned =
      posix_spawnp(&pid_, "dbus-daemon", &actions, &attributes, pointers(args).data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    throw std::runtime_error("dbus-daemon could not start");
  }
  // The daemon prints its address once it is ready, so a constructed bus can be handed to programs
  // straight away.
  pollfd ready{fds[0], POLLIN, 0};
  char line[512] = {};
  ssize_t n = 0;
  if (::poll(&ready, 1, 20000) > 0) n = ::read(fds[0], line, sizeof line - 1);
  ::close(fds[0]);
  if (n <= 1) throw std::runtime_error("dbus-daemon printed no address");
  address_.assign(line, static_cast<std::size_t>(n));
  while (!address_.empty() && address_.back() == '\n') address_.pop_back();
}

SessionBus::~SessionBus() {
  stop_group(pid_);
}

Home::Home() {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array and
  // not a string literal.
  char pattern[] = "/tmp/tg-gui-home-XXXXXX";
  path_ = ::mkdtemp(pattern);
}

Home::~Home() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Program::Program(const XServer& server, const Home& home, Options options) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("no pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  out_ = fds[0];
  // The file sits beside the home folder, not in it: /tmp/tg-gui-home-Ab12Cd gives
  // /tmp/tg-gui-home-Ab12Cd.stderr. Tests therefore never meet it among the program's own files.
  err_path_ = home.path().parent_path() / (home.path().filename().string() + ".stderr");

  // The program's own error stream goes to a file of its own, apart from the bus daemon's.
  const std::string program = options.program.empty() ? TG_SHELL_PROBE : options.program;
  // The shell takes the program as $0 and the later arguments as $@, so they pass through without
  // being split or expanded. Through exec the program replaces the shell and keeps its pid.
  std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$TG_PROBE_STDERR\"",
                                   program};
  // Under this wrapper pid_ belongs to dbus-run-session, not to the program. Tests that signal the
  // program directly or bring their own bus turn the option off.
  if (options.bus) args.insert(args.begin(), {"dbus-run-session", "--"});
  args.insert(args.end(), options.args.begin(), options.args.end());
  // This list replaces the environment instead of adding to it, so a session bus address or
  // display of the developer's desktop does not leak into the test.
  std::vector<std::string> env = {
      "DISPLAY=" + server.display(), "HOME=" + home.path().string(), "PATH=/usr/bin:/bin",
      // No accessibility bus is wanted in a test session.
      "NO_AT_BRIDGE=1", "GTK_A11Y=none", "XDG_RUNTIME_DIR=" + home.path().string(),
      "TG_PROBE_STDERR=" + err_path_.string(),
      // GTK and WebKit keep allocations for the life of the process; leak reports of theirs
      // are noise here. Everything else the sanitizers find still fails the test.
      "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"};
  env.insert(env.end(), options.env.begin(), options.env.end());
  if (!options.scenario.empty()) {
    const fs::path folder = TG_SCENARIOS;
    // The two script paths are joined by a colon with common.js in front. Without a scenario the
    // variable is not set at all.
    env.push_back("TG_PROBE_SCENARIO=" + (folder / "common.js").string() + ":" +
                  (folder / options.scenario).string());
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // This covers the wrapper and its bus daemon. The shell command redirects the program's own
  // stream again afterwards.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  const int spawned = posix_spawnp(&pid_, args.front().c_str(), &actions, &attributes,
                                   pointers(args).data(), pointers(env).data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  if (spawned != 0) throw std::runtime_error(args.front() + " could not start");
}

Program::~Program() {
  // A known exit code means the child has been reaped, and its pid may by now belong to another
  // process, so it must not be signalled.
  if (!exit_code_) stop_group(pid_);
  if (out_ >= 0) ::close(out_);
  std::error_code ignored;
  fs::remove(err_path_, ignored);
}

// Waits for output once and reads at most one chunk. True means that bytes arrived, not that a
// report did; a timeout, end of file and an error all give false.
bool Program::read_some(std::chrono::milliseconds timeout) {
  pollfd readable{out_, POLLIN, 0};
  if (::poll(&readable, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char chunk[4096];
  const ssize_t n = ::read(out_, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  // Takes complete lines only. If a chunk ends in the middle of a line, the rest stays in buffer_
  // until a later read completes it.
  for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
    const std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    transcript_ += line + "\n";
    // Every line is kept in the transcript, but only marked ones are parsed, from the 7 characters
    // of the prefix onwards. Parsing runs without exceptions, and malformed JSON is dropped from
    // the queue.
    if (!line.starts_with("probe: ")) continue;
    auto json = nlohmann::json::parse(line.substr(7), nullptr, false);
    if (!json.is_discarded()) reports_.push_back(std::move(json));
  }
  return true;
}

// Returns the oldest report of the step and removes it, so repeated calls walk through equal steps
// in order. Reports of other steps stay queued for later calls.
std::optional<nlohmann::json> Program::report(const std::string& step,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The queue is searched before the deadline is checked, so a report that came with the last
    // read is still found.
    for (auto it = reports_.begin(); it != reports_.end(); ++it) {
      if (it->is_object() && it->value("step", "") == step) {
        auto found = std::move(*it);
        reports_.erase(it);
        return found;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return std::nullopt;
    // Reading comes before the check for exit, so output left in the pipe by a finished program is
    // still drained. Slices of at most 200 ms let an exit be noticed long before the deadline.
    if (!read_some(std::min(left, 200ms)) && !running()) return std::nullopt;
  }
}

bool Program::running() {
  if (exit_code_) return false;
  int status = 0;
  // This wait reaps the child, which works only once, so the result is cached in exit_code_. A
  // stopped child still counts as running, because stops are not asked for.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // Death by a signal is reported the way a shell does it: SIGKILL, signal 9, gives 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

void Program::signal(int signal) {
  if (!exit_code_) ::kill(pid_, signal);
}

// Gives no value if the program is still running at the deadline, and does not stop it then.
// Output is read while waiting, so a full pipe cannot block the program, and reports seen on the
// way stay available to report().
std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    (void)read_some(50ms);
  }
  return exit_code_;
}

std::string Program::error_output() const {
  std::ifstream in(err_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Program::transcript() const {
  return transcript_;
}

Screen::Screen(const XServer& server) {
  display_ = XOpenDisplay(server.display().c_str());
  if (!display_) throw std::runtime_error("cannot open " + server.display());
}

Screen::~Screen() {
  XCloseDisplay(static_cast<Display*>(display_));
}

// Looks only at direct children of the root window and compares their role with the label. Windows
// nested deeper are not found.
std::vector<unsigned long> Screen::find_all(const std::string& label) {
  auto* display = static_cast<Display*>(display_);
  const Atom role = XInternAtom(display, "WM_WINDOW_ROLE", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  std::vector<unsigned long> found;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return found;
  }
  for (unsigned i = 0; i < count; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    // The length counts 32-bit units, so up to 256 bytes of the role are read. A window without
    // the property still gives Success but a null value, hence the second check. Xlib ends the
    // value with a null byte, which makes the string comparison valid.
    if (XGetWindowProperty(display, children[i], role, 0, 64, False, XA_STRING, &type, &format,
                           &items, &after, &value) == Success &&
        value) {
      if (label == reinterpret_cast<char*>(value)) found.push_back(children[i]);
      XFree(value);
    }
  }
  if (children) XFree(children);
  return found;
}

unsigned long Screen::find(const std::string& label) {
  const auto found = find_all(label);
  // 0 stands for no window, an id that X never gives to one. With several matches this is the
  // lowest in the stacking order, as XQueryTree lists children from bottom to top.
  return found.empty() ? 0 : found.front();
}

int Screen::count(const std::string& label) {
  return static_cast<int>(find_all(label).size());
}

bool Screen::exists(const std::string& label) {
  return find(label) != 0;
}

bool Screen::viewable(const std::string& label) {
  const unsigned long window = find(label);
  if (!window) return false;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(static_cast<Display*>(display_), window, &attributes)) return false;
  // IsViewable needs the window and its ancestors to be mapped. It says nothing about being
  // covered by another window.
  return attributes.map_state == IsViewable;
}

bool Screen::wait_viewable(const std::string& label, bool wanted,
                           std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // A missing window counts as not viewable, so waiting for false also succeeds once the window is
  // destroyed.
  while (viewable(label) != wanted) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Sends the message a window manager sends for its close button, so the program may run its own
// close handling instead of losing the window at once. The label must name an existing window.
void Screen::request_close(const std::string& label) {
  auto* display = static_cast<Display*>(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = find(label);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
}

void Screen::focus(const std::string& label) {
  auto* display = static_cast<Display*>(display_);
  // X refuses focus for a window that is not viewable, so wait for that first.
  XSetInputFocus(display, find(label), RevertToParent, CurrentTime);
  XFlush(display);
}

}  // namespace tg::gui

namespace tg::gui {

// Gives the role of the window that this one is transient for. The result is empty if the window
// is missing, has no such hint, or its parent carries no role.
std::optional<std::string> Screen::transient_for(const std::string& label) {
  auto* display = static_cast<Display*>(display_);
  const unsigned long window = find(label);
  Window parent = 0;
  if (!window || !XGetTransientForHint(display, window, &parent) || parent == 0) return {};
  const Atom role = XInternAtom(display, "WM_WINDOW_ROLE", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* value = nullptr;
  std::optional<std::string> out;
  if (XGetWindowProperty(display, parent, role, 0, 64, False, XA_STRING, &type, &format, &items,
                         &after, &value) == Success &&
      value) {
    out = reinterpret_cast<char*>(value);
    XFree(value);
  }
  return out;
}

bool Screen::wait_focused(const std::string& label, std::chrono::milliseconds timeout) {
  auto* display = static_cast<Display*>(display_);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(display, &focused, &revert);
    // The check against 0 matters because find() also gives 0 for a missing window, which would
    // otherwise match a display where nothing has the focus.
    if (focused != 0 && focused == find(label)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace tg::gui

namespace tg::gui {

void Screen::move_pointer(int x, int y) {
  auto* display = static_cast<Display*>(display_);
  // With no source window the move is unconditional, and x and y are absolute positions on the
  // root window.
  XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
  XFlush(display);
}

std::optional<Screen::Geometry> Screen::geometry(const std::string& label) {
  auto* display = static_cast<Display*>(display_);
  const unsigned long window = find(label);
  if (!window) return std::nullopt;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  // The position in the attributes is relative to the parent, so the window's origin is translated
  // to root coordinates instead.
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return Geometry{x, y, attributes.width, attributes.height};
}

std::optional<Screen::Geometry> Screen::wait_geometry(const std::string& label,
                                                      const Geometry& wanted,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto seen = geometry(label);
    // On timeout the last geometry seen is returned, not a failure flag, so the caller must
    // compare it and can show what was there. A missing window never equals the wanted one.
    if (seen == wanted || Clock::now() >= deadline) return seen;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace tg::gui
