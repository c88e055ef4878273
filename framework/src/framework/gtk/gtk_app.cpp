/*
 * Holds the application's state on GTK and routes work between its windows, plugins and handlers.
 * The constructor only stores its inputs; start() then gathers page scripts, starts plugins, opens
 * windows and runs setup, and run() enters the GTK loop until exit() stops it. Each window is
 * built on a web context cached by data folder, whose scheme callbacks carry a pointer back to
 * this object. Calls from pages pass through dispatch_invoke, which checks the grant before
 * looking for a taker. The window, tray and route lists have no lock, so work from other threads
 * is posted to the main thread.
 */
#include "framework/gtk/gtk_app.h"

#include <gio/gunixinputstream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/home.h"
#include "framework/acl.h"
#include "framework/gtk/gtk_window.h"
#include "framework/gtk/monitors.h"
#include "framework/gtk/status_notifier.h"
#include "framework/main_thread.h"

namespace tg::fw::gtk {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "http://LocalHost:5173/path" -> "http://localhost:5173/"
[[maybe_unused]] std::string origin_of(std::string_view url) {
  // Text without "://" has no origin and gives an empty string. The search for the path starts 3
  // characters later, past the "://", or it would stop at the scheme's own slashes. A url with no
  // path is taken whole and still gets the closing slash.
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::size_t authority_end = url.find('/', scheme_end + 3);
  return lower(
             url.substr(0, authority_end == std::string_view::npos ? url.size() : authority_end)) +
         "/";
}

// Works byte by byte, so a multi-byte character becomes several escapes. The slash is escaped too,
// which lets asset_url put a whole path into one segment.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first, then the low four: a space is 0x20, so it becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

GtkApp::GtkApp(Context context, ManagedStates states, std::vector<std::unique_ptr<Plugin>> plugins,
               Handlers handlers)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      handlers_(std::move(handlers)),
      app_origin_(std::string(kAppScheme) + "://localhost/"),
      async_pool_("tg-async"),
      blocking_pool_("tg-blocking") {
  // Assigned in the body because states_ is inherited, and an initializer list can name only the
  // class's own members and bases.
  states_ = std::move(states);
#if TG_DEBUG_BUILD
  // Left empty in other builds or without a dev_url; is_allowed_page then accepts the app origin
  // alone.
  if (context_.config.dev_url) dev_origin_ = origin_of(*context_.config.dev_url);
#endif
}

// The order is set by hand. Members die in reverse order of declaration, which would drop
// web_contexts_ before the tray icons and windows, while web views still depend on their contexts.
GtkApp::~GtkApp() {
  tray_icons_.clear();
  windows_.clear();  // each destroys its toplevel and web view
  web_contexts_.clear();
}

// The scripts of every plugin are collected before the first one is initialized, so a window
// opened from a plugin's initialize already finds the full list. The first failure ends the start:
// later plugins, windows and setup are skipped, and what was already opened stays in place.
Result<void> GtkApp::start() {
  for (const auto& plugin : plugins_) {
    for (auto& script : plugin->page_scripts()) plugin_page_scripts_.push_back(std::move(script));
  }
  for (const auto& plugin : plugins_) {
    if (auto started = plugin->initialize(*this); !started) {
      return Error{"the " + std::string(plugin->name()) +
                   " plugin failed to start: " + started.error()};
    }
  }
  for (const WindowConfig& config : context_.config.windows) {
    if (!config.create) continue;
    if (auto created = create_window(config); !created) return Error{created.error()};
  }
  // Runs last, so setup can look up the configured windows by label.
  if (handlers_.setup) return handlers_.setup(*this);
  return {};
}

Window* GtkApp::window(std::string_view label) {
  for (const auto& window : windows_) {
    if (window->label() == label) return window.get();
  }
  return nullptr;
}

std::vector<Window*> GtkApp::windows() {
  std::vector<Window*> out;
  for (const auto& window : windows_) out.push_back(window.get());
  return out;
}

GtkWindowImpl* GtkApp::window_of(WebKitWebView* webview) const {
  for (const auto& window : windows_) {
    if (window->webview() == webview) return window.get();
  }
  return nullptr;
}

// Returns a borrowed pointer; web_contexts_ keeps the reference. Windows naming the same folder
// share one context, and with it cookies and storage. The key is the path's text, with the empty
// string standing for no folder.
WebKitWebContext* GtkApp::web_context_for(
    const std::optional<std::filesystem::path>& data_directory) {
  const std::string key = data_directory ? data_directory->string() : std::string();
  if (auto it = web_contexts_.find(key); it != web_contexts_.end()) return it->second.get();

  WebKitWebsiteDataManager* manager = nullptr;
  if (data_directory) {
    const std::string data = data_directory->string();
    const std::string cache = (*data_directory / "cache").string();
    // Device-only shelves live in IndexedDB: the quota is the whole volume and no total limit
    // is set, so storage is never evicted to make room.
    manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                     "base-cache-directory", cache.c_str(), "origin-storage-ratio", 1.0,
                     "total-storage-ratio", -1.0, nullptr));
  } else {
    // With no base directories given, WebKitGTK uses its default locations.
    manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "origin-storage-ratio", 1.0, nullptr));
  }
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(manager);
  // The context took its own reference to the manager, so the one from g_object_new is dropped
  // here.
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The extension that hands the app's own top-level page the fast road's shared buffers; it
  // learns the app's origin here and offers nothing to any other.
  webkit_web_context_set_web_extensions_directory(web_context, TG_WEB_EXTENSIONS_DIR);
  // Set before any view uses the context, because a web process receives this data when it starts.
  // The new variant is floating and the context takes it over, so nothing is freed here.
  webkit_web_context_set_web_extensions_initialization_user_data(
      web_context, g_variant_new("(s)", app_origin_.c_str()));
  // Registered with `this` and no destroy callback: the app has to outlive its contexts.
  webkit_web_context_register_uri_scheme(web_context, kAppScheme, on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context, kAssetScheme, on_asset_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (const char* scheme : {kAppScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  if (context_.automation) allow_automation(web_context);
  web_contexts_.emplace(key, GObjectPtr<WebKitWebContext>::adopt(web_context));
  return web_context;
}

// A WebDriver session asks for a browsing context to drive: it gets the main window's view,
// which was made controlled by automation (test builds only).
void GtkApp::allow_automation(WebKitWebContext* web_context) {
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  // Signal callbacks are plain function pointers, so these lambdas capture nothing and the app
  // travels as the data argument, here and for the nested signal.
  g_signal_connect(
      web_context, "automation-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* app = static_cast<GtkApp*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info,
                                         app->context_.config.package.main_binary_name.c_str());
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                           auto* self = static_cast<GtkApp*>(data);
                           for (const auto& window : self->windows_) {
                             if (window->label() == "main") return window->webview();
                           }
                           return nullptr;
                         }),
                         app);
      }),
      this);
}

// The label is the key for lookups and emit_to, so a duplicate is refused before a web context is
// made for it. The window joins windows_ only once it is fully built; until then window() and
// window_of() do not find it.
Result<Window*> GtkApp::create_window(const WindowConfig& config) {
  if (window(config.label)) return Error{"a window labelled " + config.label + " already exists"};
  auto created = GtkWindowImpl::create(*this, config, web_context_for(config.data_directory));
  if (!created) return Error{created.error()};
  windows_.push_back(std::move(created).value());
  return static_cast<Window*>(windows_.back().get());
}

// The window leaves the list at once, so lookups stop finding it while the object lives on until
// the posted task runs. Releasing before the erase keeps the erase from deleting it. A second call
// for the same window finds no entry and does nothing.
void GtkApp::window_destroyed(GtkWindowImpl* window) {
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const auto& owned) { return owned.get() == window; });
  if (it == windows_.end()) return;
  // Freed after the destroy signal that is running now has returned.
  auto* released = it->release();
  windows_.erase(it);
  post_to_main_thread([released] { delete released; });
}

Result<TrayIcon*> GtkApp::create_tray_icon(TrayIconConfig config) {
  if (tray_icon(config.id)) return Error{"a tray icon " + config.id + " already exists"};
  // Read now, because config is moved from in the next statement.
  const bool visible = config.visible;
  auto icon = std::make_unique<StatusNotifierItem>(*this, std::move(config),
                                                   StatusNotifierItem::session_bus());
  // On failure the icon is destroyed on return and its id stays free for another try.
  if (auto shown = icon->set_visible(visible); !shown) return Error{shown.error()};
  tray_icons_.push_back(std::move(icon));
  return tray_icons_.back().get();
}

TrayIcon* GtkApp::tray_icon(std::string_view id) {
  for (const auto& icon : tray_icons_) {
    if (icon->id() == id) return icon.get();
  }
  return nullptr;
}

std::optional<Monitor> GtkApp::monitor_from_point(double x, double y) {
  // Fractions are cut off, so 1919.9 is tested as 1919. Right and bottom edges are exclusive: a
  // monitor at 0 with width 1920 holds 1919 but not 1920, which belongs to a neighbour starting
  // there.
  const auto px = static_cast<std::int64_t>(x), py = static_cast<std::int64_t>(y);
  for (const Monitor& monitor : available_monitors()) {
    const auto& area = monitor.area;
    if (px >= area.position.x && py >= area.position.y &&
        px < area.position.x + static_cast<std::int64_t>(area.size.width) &&
        py < area.position.y + static_cast<std::int64_t>(area.size.height)) {
      return monitor;
    }
  }
  return std::nullopt;
}

std::optional<Monitor> GtkApp::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // GDK may know of no primary monitor, as on Wayland; the first one listed stands in.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (!monitor) return std::nullopt;
  return describe_monitor(monitor);
}

std::vector<Monitor> GtkApp::available_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    out.push_back(describe_monitor(gdk_display_get_monitor(display, i)));
  }
  return out;
}

// From another thread the views are copied into strings, since the caller's text may be gone when
// the task runs. That path reports success at once, and a later delivery error is dropped. A label
// that matches no window also counts as success.
Result<void> GtkApp::emit_to(std::string_view label, std::string_view event,
                             const JsonValue& payload) {
  if (!on_main_thread()) {
    post_to_main_thread([this, label = std::string(label), event = std::string(event), payload] {
      (void)emit_to(label, event, payload);
    });
    return {};
  }
  for (const auto& window : windows_) {
    if (window->label() != label) continue;
    if (auto sent = window->emit(event, payload); !sent) return sent;
  }
  return {};
}

void GtkApp::run_on_main_thread(std::function<void()> task) {
  post_to_main_thread(std::move(task));
}

void GtkApp::run_on_main_thread_after(std::chrono::milliseconds delay, std::function<void()> task) {
  // GLib passes only a pointer, so the task lives on the heap. The destroy callback frees it when
  // the source goes away, whether or not it ran.
  auto* held = new std::function<void()>(std::move(task));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, delay.count())),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The first request wins: exit(3) followed by exit(0) ends with 3. If the loop is not running yet,
// the flag alone makes run() return without entering it.
void GtkApp::exit(int code) {
  post_to_main_thread([this, code] {
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
    if (loop_running_) gtk_main_quit();
  });
}

int GtkApp::run() {
  if (exit_requested_) return exit_code_;
  // Set before gtk_main, so that an exit task queued earlier sees a running loop and quits it.
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  return exit_code_;
}

Result<std::filesystem::path> GtkApp::home_dir() const {
  return home_folder();
}

std::string GtkApp::asset_url(const std::filesystem::path& file) const {
  return std::string(kAssetScheme) + "://localhost/" + percent_encode(file.string());
}

void GtkApp::add_scheme_route(std::string prefix, SchemeRouteHandler handler) {
  routes_.emplace_back(std::move(prefix), std::move(handler));
  // Longest prefix first, so a narrower route wins over a wider one.
  std::stable_sort(routes_.begin(), routes_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void GtkApp::on_webview_event(std::function<void(const WebViewEvent&)> listener) {
  webview_listeners_.push_back(std::move(listener));
}

void GtkApp::notify_webview(const WebViewEvent& event) {
  // Iterates over a copy, since a listener may register another and reallocate the vector. The
  // newcomer hears the next event, not this one.
  const auto listeners = webview_listeners_;
  for (const auto& listener : listeners) listener(event);
}

bool GtkApp::is_allowed_page(std::string_view uri) const {
  return uri.starts_with(app_origin_) || (!dev_origin_.empty() && uri.starts_with(dev_origin_));
}

void GtkApp::dispatch_window_event(GtkWindowImpl& window, WindowEvent& event) {
  if (handlers_.window_event) handlers_.window_event(*this, window, event);
}

void GtkApp::dispatch_invoke(Invoke& invoke) {
  // Checked for every road a call can take: the grant, then the framework's own commands
  // and the plugins', then the application's handler.
  if (!context_.acl.allows(invoke.command, invoke.window_label)) {
    invoke.resolver.reject(not_allowed_text(invoke.command));
    return;
  }
  // Commands with this prefix never reach the application's handler, and the framework's own are
  // tried before the plugins.
  if (invoke.command.starts_with("plugin:")) {
    if (handle_core_command(*this, invoke)) return;
    // 7 is the length of "plugin:". From "plugin:store|get" this leaves "store|get", and the name
    // is "store"; without a '|' the whole rest is the name.
    std::string_view rest = std::string_view(invoke.command).substr(7);
    const std::string_view plugin_name = rest.substr(0, rest.find('|'));
    for (const auto& plugin : plugins_) {
      if (plugin->name() == plugin_name && plugin->invoke(*this, invoke)) return;
    }
  } else if (handlers_.invoke && handlers_.invoke(*this, invoke)) {
    return;
  }
  // Reached when nobody claimed the command, including when the named plugin returned false.
  invoke.resolver.reject(not_found_text(invoke.command));
}

}  // namespace tg::fw::gtk
