#pragma once

// The interface the shell sees of the desktop framework: the application handle, its
// windows, window events, routes on the app scheme and plugins. One implementation is chosen
// at build time (GTK 3 + WebKitGTK here).
//
// Thread rules: the UI thread owns every window and web view. Methods say where they may be
// called; "UI thread" methods must not be called elsewhere.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/asset_scope.h"
#include "framework/context.h"
#include "framework/invoke.h"
#include "framework/page_messages.h"
#include "framework/states.h"
#include "framework/task_pool.h"
#include "framework/tray.h"
#include "framework/types.h"

namespace tg::fw {

enum class WindowEventKind {
  close_requested,  // the window manager, Alt+F4 or the page asked to close
  focus_changed,
  resized,
  moved,
  destroyed,
};

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  [[nodiscard]] WindowEventKind kind() const { return kind_; }

  bool focused = false;       // focus_changed: gained (true) or lost
  PhysicalSize size;          // resized
  PhysicalPosition position;  // moved

  // close_requested only: keeps the window; without it the window is destroyed.
  void prevent_close() { close_prevented_ = true; }
  [[nodiscard]] bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

// Every method: UI thread only.
class Window {
 public:
  virtual ~Window() = default;

  [[nodiscard]] virtual const std::string& label() const = 0;
  // The web view's identity, as routes and web view events name it.
  [[nodiscard]] virtual std::uint64_t webview_id() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  virtual Result<void> toggle_maximize() = 0;
  virtual Result<void> set_focus() = 0;
  // Asks the window to close exactly as the window manager's close button does: the close
  // request reaches the window-event handler, which may keep the window.
  virtual Result<void> close() = 0;
  // Starts moving the window with the mouse button the page last pressed in it.
  virtual Result<void> start_dragging() = 0;

  [[nodiscard]] virtual Result<bool> is_visible() const = 0;
  [[nodiscard]] virtual Result<bool> is_maximized() const = 0;
  [[nodiscard]] virtual Result<bool> is_minimized() const = 0;
  [[nodiscard]] virtual Result<bool> is_focused() const = 0;
  [[nodiscard]] virtual Result<bool> is_decorated() const = 0;
  [[nodiscard]] virtual Result<bool> is_resizable() const = 0;
  [[nodiscard]] virtual std::string title() const = 0;

  // Positions and sizes in physical pixels; "outer" includes any frame around the page.
  [[nodiscard]] virtual Result<PhysicalPosition> outer_position() const = 0;
  [[nodiscard]] virtual Result<PhysicalPosition> inner_position() const = 0;
  [[nodiscard]] virtual Result<PhysicalSize> outer_size() const = 0;
  [[nodiscard]] virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Result<void> set_physical_size(PhysicalSize size) = 0;
  virtual Result<void> set_logical_size(LogicalSize size) = 0;
  virtual Result<void> set_position(PhysicalPosition position) = 0;
  [[nodiscard]] virtual Result<double> scale_factor() const = 0;
  // The monitor showing most of the window; none when it is on none.
  [[nodiscard]] virtual Result<std::optional<Monitor>> current_monitor() const = 0;

  // Paints the window's own frame: its background in `paper` and, where the window has a
  // title bar of its own, that bar in `paper` with `ink` for its text. Colours are
  // 0x00BBGGRR. Where the window manager draws the frame, only the background changes.
  virtual Result<void> set_frame_colors(std::uint32_t paper, std::uint32_t ink) = 0;

  // Sends an event to this window's page (its listeners of that name, if any).
  virtual Result<void> emit(std::string_view event, const JsonValue& payload) = 0;

  // Key presses handed to the web view since its document was committed. WebKit gives the
  // page one key at a time, so a message sent now can reach the page before keys counted here.
  [[nodiscard]] virtual std::uint64_t keys_to_page() const = 0;
};

// A request that a page made to a reserved path of the app scheme.
struct SchemeRequest {
  std::string window_label;  // of the web view that made it
  std::uint64_t webview_id = 0;
  // True only when the top-level document of an app page in this web view made the request
  // (it carried that document's bridge token), the request's Origin, when present, is the
  // app's own, and the web view still shows an app page.
  bool trusted = false;
  std::string method;
  std::string path;   // still percent-encoded
  std::string query;  // without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  // Instead of `body`, bytes owned elsewhere: `body_owner` keeps `body_view` alive until the
  // page has read it, so a large answer is never copied.
  std::shared_ptr<const void> body_owner;
  std::span<const std::uint8_t> body_view;

  // A response whose body is `body`.
  static SchemeResponse of(int status, std::string content_type, Bytes body,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    SchemeResponse response;
    response.status = status;
    response.content_type = std::move(content_type);
    response.headers = std::move(headers);
    response.body = std::move(body);
    return response;
  }
};

// Answers one scheme request once, from any thread; dropped unanswered it answers 500.
class SchemeResponder {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void deliver(SchemeResponse response) = 0;  // UI thread
  };
  explicit SchemeResponder(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  SchemeResponder(SchemeResponder&&) noexcept = default;
  SchemeResponder& operator=(SchemeResponder&&) noexcept = delete;
  SchemeResponder(const SchemeResponder&) = delete;
  ~SchemeResponder();
  void respond(SchemeResponse response);

 private:
  std::shared_ptr<Sink> sink_;
};

// Called on the UI thread; may hand the responder to any thread.
using SchemeRouteHandler = std::function<void(SchemeRequest, SchemeResponder)>;

struct WebViewEvent {
  enum class Kind {
    navigation_started,    // the top-level document is about to be replaced
    navigation_committed,  // a new top-level document took its place
    load_finished,
    renderer_crashed,  // the page's process ended; the document is gone
  };
  Kind kind;
  std::string window_label;
  std::uint64_t webview_id = 0;
  std::string uri;
};

class App;

// A plugin starts before the shell's setup, in the order the builder was given.
class Plugin {
 public:
  virtual ~Plugin() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  // UI thread; a failure ends the start.
  virtual Result<void> initialize(App&) { return {}; }
  // Scripts run in the top-level app document of every window, before the page's own.
  [[nodiscard]] virtual std::vector<std::string> page_scripts() const { return {}; }
  // Takes the calls "plugin:<name>|..." that passed the permission check; true when it took
  // the call (it then answers through the resolver). UI thread.
  virtual bool invoke(App&, Invoke&) { return false; }
};

class App {
 public:
  virtual ~App() = default;

  template <class T>
  [[nodiscard]] T* try_state() const {
    return states_.get<T>();
  }
  // A managed state that the run registered; asking for one never registered is a bug.
  template <class T>
  [[nodiscard]] T& state() const {
    T* found = states_.get<T>();
    if (!found) std::abort();
    return *found;
  }

  [[nodiscard]] virtual const Context& context() const = 0;

  // UI thread.
  [[nodiscard]] virtual Window* window(std::string_view label) = 0;
  [[nodiscard]] virtual std::vector<Window*> windows() = 0;
  // Builds a window from a configuration entry. UI thread.
  virtual Result<Window*> create_window(const WindowConfig& config) = 0;
  // Builds a notification-area icon; a second icon with the same id is refused. UI thread.
  virtual Result<TrayIcon*> create_tray_icon(TrayIconConfig config) = 0;
  // The icon of that id, or null. UI thread.
  [[nodiscard]] virtual TrayIcon* tray_icon(std::string_view id) = 0;
  [[nodiscard]] virtual std::optional<Monitor> monitor_from_point(double x, double y) = 0;
  [[nodiscard]] virtual std::optional<Monitor> primary_monitor() = 0;
  [[nodiscard]] virtual std::vector<Monitor> available_monitors() = 0;

  // Sends an event to the pages of every window labelled `label`. Any thread: off the UI
  // thread the event is queued and only an unserialisable payload fails.
  virtual Result<void> emit_to(std::string_view label, std::string_view event,
                               const JsonValue& payload) = 0;

  // Any thread.
  virtual void run_on_main_thread(std::function<void()> task) = 0;
  // Runs `task` on the UI thread once `delay` has passed. UI thread.
  virtual void run_on_main_thread_after(std::chrono::milliseconds delay,
                                        std::function<void()> task) = 0;
  [[nodiscard]] virtual TaskPool& async_pool() = 0;
  [[nodiscard]] virtual TaskPool& blocking_pool() = 0;
  // Ends the event loop; `run` then answers `code`. Any thread.
  virtual void exit(int code) = 0;

  [[nodiscard]] virtual AssetScope& asset_scope() = 0;
  // The user's home folder ($HOME, which must be absolute, else the password database).
  [[nodiscard]] virtual Result<std::filesystem::path> home_dir() const = 0;

  // The app pages' origin with its trailing "/", as addresses begin with it.
  [[nodiscard]] virtual std::string_view app_origin() const = 0;
  // The development page server's origin ("http://localhost:5173/") in a debug build that
  // configures one; empty otherwise.
  [[nodiscard]] virtual std::string_view dev_origin() const = 0;
  // The asset-protocol address of a file.
  [[nodiscard]] virtual std::string asset_url(const std::filesystem::path& file) const = 0;

  // Serves requests whose path begins with `prefix` (which must begin "/__tg/"). UI thread,
  // before the windows that use it load their pages.
  virtual void add_scheme_route(std::string prefix, SchemeRouteHandler handler) = 0;
  // Takes the messages named `name` that the framework's web-process extension sends for an
  // app page. UI thread, before the windows that use it load their pages.
  virtual void add_page_message_route(std::string name, PageMessageHandler handler) = 0;
  // Told of navigations and renderer crashes of every web view. UI thread.
  virtual void on_webview_event(std::function<void(const WebViewEvent&)> listener) = 0;

  // Runs the event loop on the calling (UI) thread until `exit`; answers the exit code.
  virtual int run() = 0;

 protected:
  ManagedStates states_;
};

}  // namespace tg::fw
