#pragma once

// One window: a GTK toplevel holding one web view that shows an app page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <map>
#include <set>
#include <string>

#include "framework/app.h"
#include "framework/window_config.h"

namespace tg::fw::gtk {

class GtkApp;

// The page-side bridge's source, with its two markers still in it.
std::string_view bridge_script() noexcept;

class GtkWindowImpl final : public Window {
 public:
  // UI thread. The window loads its page at once; it is shown when the entry says visible.
  static Result<std::unique_ptr<GtkWindowImpl>> create(GtkApp& app, const WindowConfig& config,
                                                       WebKitWebContext* web_context);
  ~GtkWindowImpl() override;

  const std::string& label() const override { return label_; }
  std::uint64_t webview_id() const override { return id_; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> maximize() override;
  Result<void> unmaximize() override;
  Result<void> toggle_maximize() override;
  Result<void> set_focus() override;
  Result<void> close() override;
  Result<void> start_dragging() override;
  Result<bool> is_visible() const override;
  Result<bool> is_maximized() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_focused() const override;
  Result<bool> is_decorated() const override;
  Result<bool> is_resizable() const override;
  std::string title() const override;
  Result<PhysicalPosition> outer_position() const override;
  Result<PhysicalPosition> inner_position() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalSize> inner_size() const override;
  Result<void> set_physical_size(PhysicalSize size) override;
  Result<void> set_logical_size(LogicalSize size) override;
  Result<void> set_position(PhysicalPosition position) override;
  Result<double> scale_factor() const override;
  Result<std::optional<Monitor>> current_monitor() const override;
  Result<void> set_frame_colors(std::uint32_t paper, std::uint32_t ink) override;
  Result<void> emit(std::string_view event, const JsonValue& payload) override;
  std::uint64_t keys_to_page() const override { return keys_to_page_; }

  [[nodiscard]] WebKitWebView* webview() const { return webview_; }
  [[nodiscard]] const std::string& token() const { return token_; }
  // The page's event listeners, as it registered them through "plugin:event|listen".
  std::uint64_t listen(std::string event);
  void unlisten(std::string_view event, std::uint64_t id);

 private:
  GtkWindowImpl(GtkApp& app, std::string label);
  void connect_signals();
  void build_webview(const WindowConfig& config, WebKitWebContext* web_context);
  [[nodiscard]] GdkWindow* gdk_window() const;
  [[nodiscard]] int scale() const;
  // Sizes the window in GTK's units; a window of fixed size is held there by its hints.
  void resize(int width, int height);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                    gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer self);

  GtkApp& app_;
  std::string label_;
  std::uint64_t id_;
  std::string token_;
  GtkWidget* window_ = nullptr;             // the toplevel; GTK owns it until we destroy it
  GtkCssProvider* frame_colors_ = nullptr;  // owned; replaced by each set_frame_colors
  WebKitWebView* webview_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  bool destroyed_ = false;
  bool focused_ = false;  // has had the focus since it was last shown, and not lost it
  // Not resizable by the user. GTK 3 keeps a non-resizable window at least as tall as its
  // web view asks, so such a window stays resizable for GTK and is held at its size by equal
  // minimum and maximum hints instead.
  bool fixed_size_ = false;
  PhysicalSize last_size_;
  PhysicalPosition last_position_;
  struct Press {
    guint button = 0;
    double x_root = 0;
    double y_root = 0;
    guint32 time = 0;
  } last_press_;
  std::uint64_t keys_to_page_ = 0;
  // The key presses counted last: WebKit sends a key the page left unhandled through GTK
  // again, as the same event, once the page has answered it (other keys may come between),
  // and that one is not counted twice.
  struct KeyPress {
    guint32 time = 0;
    guint16 code = 0;
    guint state = 0;
    friend bool operator==(const KeyPress&, const KeyPress&) = default;
  };
  std::array<KeyPress, 64> recent_keys_{};
  std::size_t next_key_ = 0;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
};

}  // namespace tg::fw::gtk
