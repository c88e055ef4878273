#pragma once

// The application on GTK 3 and WebKitGTK: windows, web contexts per browser data folder, the
// app and asset schemes, the invoke bridge and the event loop.

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/builder.h"
#include "framework/gtk/gobject_ptr.h"

namespace tg::fw::gtk {

class GtkWindowImpl;

// The scheme of the app's own pages, and of the asset protocol.
inline constexpr const char* kAppScheme = "tg-app";
inline constexpr const char* kAssetScheme = "tg-asset";
inline constexpr const char* kInvokeRoute = "/__tg/invoke/";

// The schemes' entry points, registered on every web context; `app` is the GtkApp.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer app);
void on_asset_scheme(WebKitURISchemeRequest* request, gpointer app);

class GtkApp final : public App {
 public:
  GtkApp(Context context, ManagedStates states, std::vector<std::unique_ptr<Plugin>> plugins,
         Handlers handlers);
  ~GtkApp() override;

  // Starts the plugins, opens the configured windows that create themselves and runs setup.
  Result<void> start();

  // App
  const Context& context() const override { return context_; }
  Window* window(std::string_view label) override;
  std::vector<Window*> windows() override;
  Result<Window*> create_window(const WindowConfig& config) override;
  Result<TrayIcon*> create_tray_icon(TrayIconConfig config) override;
  TrayIcon* tray_icon(std::string_view id) override;
  std::optional<Monitor> monitor_from_point(double x, double y) override;
  std::optional<Monitor> primary_monitor() override;
  std::vector<Monitor> available_monitors() override;
  Result<void> emit_to(std::string_view label, std::string_view event,
                       const JsonValue& payload) override;
  void run_on_main_thread(std::function<void()> task) override;
  void run_on_main_thread_after(std::chrono::milliseconds delay,
                                std::function<void()> task) override;
  TaskPool& async_pool() override { return async_pool_; }
  TaskPool& blocking_pool() override { return blocking_pool_; }
  void exit(int code) override;
  AssetScope& asset_scope() override { return asset_scope_; }
  Result<std::filesystem::path> home_dir() const override;
  std::string_view app_origin() const override { return app_origin_; }
  std::string_view dev_origin() const override { return dev_origin_; }
  std::string asset_url(const std::filesystem::path& file) const override;
  void add_scheme_route(std::string prefix, SchemeRouteHandler handler) override;
  void add_page_message_route(std::string name, PageMessageHandler handler) override;
  void on_webview_event(std::function<void(const WebViewEvent&)> listener) override;
  int run() override;

  // For the windows and the bridge; UI thread.
  void dispatch_invoke(Invoke& invoke);
  void dispatch_window_event(GtkWindowImpl& window, WindowEvent& event);
  void notify_webview(const WebViewEvent& event);
  void window_destroyed(GtkWindowImpl* window);
  [[nodiscard]] bool is_allowed_page(std::string_view uri) const;
  [[nodiscard]] GtkWindowImpl* window_of(WebKitWebView* webview) const;
  [[nodiscard]] const std::vector<std::string>& plugin_page_scripts() const {
    return plugin_page_scripts_;
  }
  void serve_app_scheme(WebKitURISchemeRequest* request);
  void serve_asset_scheme(WebKitURISchemeRequest* request);
  // A message from a web view's process; true when a route took it.
  bool serve_page_message(GtkWindowImpl& window, WebKitUserMessage* message);

 private:
  WebKitWebContext* web_context_for(const std::optional<std::filesystem::path>& data_directory);
  void allow_automation(WebKitWebContext* web_context);
  void serve_route(WebKitURISchemeRequest* request, GtkWindowImpl* window, std::string_view path);
  void invoke_bytes(SchemeRequest request, SchemeResponder responder);

  Context context_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  Handlers handlers_;
  std::vector<std::string> plugin_page_scripts_;
  std::string app_origin_;
  std::string dev_origin_;
  std::vector<std::unique_ptr<GtkWindowImpl>> windows_;
  std::vector<std::unique_ptr<TrayIcon>> tray_icons_;
  std::map<std::string, GObjectPtr<WebKitWebContext>> web_contexts_;  // by data folder
  std::vector<std::pair<std::string, SchemeRouteHandler>> routes_;
  std::map<std::string, PageMessageHandler, std::less<>> page_message_routes_;
  std::vector<std::function<void(const WebViewEvent&)>> webview_listeners_;
  AssetScope asset_scope_;
  TaskPool async_pool_;
  TaskPool blocking_pool_;
  int exit_code_ = 0;
  bool exit_requested_ = false;
  bool loop_running_ = false;
};

// The framework's own commands ("plugin:window|...", "plugin:event|...", "plugin:app|...");
// true when `invoke` was one of them. UI thread.
bool handle_core_command(GtkApp& app, Invoke& invoke);

}  // namespace tg::fw::gtk
