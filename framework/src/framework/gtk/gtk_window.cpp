/*
 * Runs one app window as a GTK toplevel holding one web view, and links both to the app object.
 * create() builds the toplevel, then the web view, then connects the signals, and starts the page
 * load last, because each step uses pointers set before it. Static signal handlers get the object
 * back from their data pointer, update its state and pass events to the app. Page calls come in as
 * JSON text carrying the window's token and are answered through a reply sink, while emit() sends
 * events to the page. destroyed_ records that GTK has already torn the widgets down.
 */
#include "framework/gtk/gtk_window.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "framework/acl.h"
#include "framework/gtk/gtk_app.h"
#include "framework/gtk/monitors.h"

namespace tg::fw::gtk {
namespace {

// Used both to register the handler and as the detail of the signal that on_script_message is
// connected to; the two must match, or page calls would not reach it.
constexpr const char* kMessageHandler = "tgInvoke";

// Both counters span the whole process and start at 1, so two windows do not share a web view id
// and two listeners do not share a listener id.
std::atomic<std::uint64_t> g_next_webview_id{1};
std::atomic<std::uint64_t> g_next_listener_id{1};

// Returns 16 random bytes as 32 lowercase hex digits, high half first: the byte 0xA7 becomes "a7".
std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked or be interrupted, so the loop continues from
    // what it already has until all 16 are filled.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Replaces each occurrence of the marker. The search resumes after the inserted value, so a value
// that contains the marker is not expanded again. The marker must not be empty, since an empty one
// matches everywhere and the loop would not end.
std::string replace_all(std::string text, std::string_view marker, std::string_view value) {
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

// Compact JSON on one line. Invalid UTF-8 in a string becomes the replacement character; with the
// library's default handler it would throw.
std::string dump(const JsonValue& value) {
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

std::string to_base64(const Bytes& bytes) {
  // GLib allocates the text, so it is copied into a std::string and released with g_free.
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// Answers a call made through the script-message channel: the reply is the JSON text of
// {"ok": value}, {"bytes": base64} or {"err": text}, which the bridge unpacks.
class ScriptReplySink final : public ReplySink {
 public:
  // Takes its own references to the reply and the script context, because the answer may be
  // delivered long after the signal handler that received them has returned. The destructor gives
  // both back.
  ScriptReplySink(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(static_cast<JSCContext*>(g_object_ref(context))) {}
  ~ScriptReplySink() override {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  // Tests for an error first, since value() may be read only on success; then bytes go out as
  // base64 and what remains is a JSON value. The key chosen here tells the page which of the three
  // it got.
  void deliver(Result<Reply> answer) override {
    JsonValue envelope = JsonValue::object();
    if (!answer) {
      envelope["err"] = answer.error();
    } else if (auto* bytes = std::get_if<Bytes>(&answer.value())) {
      envelope["bytes"] = to_base64(*bytes);
    } else {
      envelope["ok"] = std::get<JsonValue>(std::move(answer).value());
    }
    send(dump(envelope));
  }
  void send(const std::string& text) {
    // The text is JSON, where control characters are escaped, so no NUL byte can cut it short at
    // c_str().
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Turns GTK's units into device pixels: 400 by 300 at scale 2 gives 800 by 600. Negative sides
// become 0 first, as the cast to unsigned would otherwise make them huge.
PhysicalSize physical(int width, int height, int scale) {
  return {static_cast<std::uint32_t>(std::max(0, width) * scale),
          static_cast<std::uint32_t>(std::max(0, height) * scale)};
}

}  // namespace

// Sets only the identity: label, id and a fresh token. The widget pointers stay null until
// create() and build_webview() fill them.
GtkWindowImpl::GtkWindowImpl(GtkApp& app, std::string label)
    : app_(app), label_(std::move(label)), id_(g_next_webview_id++), token_(random_token()) {}

Result<std::unique_ptr<GtkWindowImpl>> GtkWindowImpl::create(GtkApp& app,
                                                             const WindowConfig& config,
                                                             WebKitWebContext* web_context) {
  // Checked before anything is built, so a refused entry leaves no GTK objects behind.
  if (config.label.empty()) return Error{"a window needs a label"};
  std::unique_ptr<GtkWindowImpl> self(new GtkWindowImpl(app, config.label));
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  self->window_ = GTK_WIDGET(window);
  gtk_window_set_role(window, config.label.c_str());
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  // Must be set before resize() is called, because resize() reads it to decide whether to pin the
  // size with hints.
  self->fixed_size_ = !config.resizable;
  if (self->fixed_size_) {
    self->resize(static_cast<int>(std::lround(config.width)),
                 static_cast<int>(std::lround(config.height)));
  } else if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    // A side without a configured minimum gets 0 here, so giving just one of the two is enough.
    hints.min_width = static_cast<int>(std::lround(config.min_width.value_or(0)));
    hints.min_height = static_cast<int>(std::lround(config.min_height.value_or(0)));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focusable);
  // Asking for focus on showing only counts when the window may take focus at all.
  gtk_window_set_focus_on_map(window, config.focus && config.focusable);
  gtk_window_set_deletable(window, config.closable);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (config.maximized) gtk_window_maximize(window);

  // The icon is used only if its buffer holds exactly four bytes per pixel: a 32 by 32 icon needs
  // 4096. GdkPixbuf reads rows by the width given, so a shorter buffer would be read past its end.
  if (const auto& icon = app.context().default_window_icon;
      icon && icon->rgba.size() == std::size_t{icon->width} * icon->height * 4) {
    // The pixels are borrowed, not copied, so the context's icon buffer must stay in place for as
    // long as GTK uses the icon.
    GBytes* pixels = g_bytes_new_static(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
        static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  if (config.background_color) {
    // The canvas colour the window shows before the page paints.
    const Rgba& c = *config.background_color;
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", c.red,
                  c.green, c.blue, c.alpha / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(self->window_),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference, so ours can go.
    g_object_unref(provider);
  }

  // The order matters: connect_signals() needs the web view and content manager made here, and the
  // GdkWindow used further down exists only once the toplevel is realized.
  self->build_webview(config, web_context);
  self->connect_signals();
  gtk_widget_realize(self->window_);
  // With only maximizable off, the mask is ALL plus MAXIMIZE, which means everything except
  // maximizing. When both are on, the window manager's defaults are left untouched.
  if (!config.maximizable || !config.minimizable) {
    int functions = GDK_FUNC_ALL;
    if (!config.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (!config.minimizable) functions |= GDK_FUNC_MINIMIZE;
    // With GDK_FUNC_ALL set, the other bits name what is taken away.
    gdk_window_set_functions(self->gdk_window(), static_cast<GdkWMFunction>(functions));
  }

  std::string url = config.url;
  // An address the app does not accept is taken as a path within the app: "/index.html" loses its
  // leading slash and is appended to the app's origin.
  if (!app.is_allowed_page(url)) {
    while (!url.empty() && url.front() == '/') url.erase(0, 1);
    url = std::string(app.app_origin()) + url;
  }
  // Loading starts after the signals are connected, so on_load_changed sees the load from its
  // first step. A window that is not visible loads its page as well.
  webkit_web_view_load_uri(self->webview_, url.c_str());
  if (config.visible) gtk_widget_show(self->window_);
  return self;
}

// Creates the content manager with the message handler and start scripts, then the web view that
// uses it, and puts the view into the toplevel, so window_ must already be set.
void GtkWindowImpl::build_webview(const WindowConfig& config, WebKitWebContext* web_context) {
  content_manager_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_,
                                                                         kMessageHandler, nullptr);
  std::string origin(app_.app_origin());
  // A web origin is written without a trailing slash, so one at the end is dropped before it goes
  // into the bridge.
  if (!origin.empty() && origin.back() == '/') origin.pop_back();
  // The token goes in first. It consists of hex digits only, so it cannot bring in a second origin
  // marker for the outer replacement to fill.
  const std::string bridge = replace_all(
      replace_all(std::string(bridge_script()), "@TG_TOKEN@", token_), "@TG_ORIGIN@", origin);
  // Scripts run at document start and in the top frame only, so a subframe is not handed the
  // bridge or the token inside it. The manager keeps its own reference to each script.
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager_, script);
    webkit_user_script_unref(script);
  };
  // Added ahead of the plugins' scripts, so the bridge is in place before they run.
  add_script(bridge);
  for (const std::string& script : app_.plugin_page_scripts()) add_script(script);

  // Only the window labelled "main" can be driven by automation, and only when the context asks
  // for it. WebKit accepts this property, the web context and the content manager at construction
  // only, hence g_object_new.
  const gboolean automated = app_.context().automation && config.label == "main";
  webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                          "user-content-manager", content_manager_,
                                          "is-controlled-by-automation", automated, nullptr));
  g_object_unref(content_manager_);  // the web view holds it now

  WebKitSettings* settings = webkit_web_view_get_settings(webview_);
  webkit_settings_set_enable_developer_extras(settings, TG_DEBUG_BUILD != 0);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

  if (config.background_color) {
    const Rgba& c = *config.background_color;
    // GDK wants channels from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2. This colours the view
    // itself; create() gives the toplevel behind it the same colour.
    GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(webview_, &rgba);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));
  gtk_widget_show(GTK_WIDGET(webview_));
}

// Every handler gets this object as its data pointer, and the destructor disconnects by that same
// pointer. Needs window_, webview_ and content_manager_ to be set.
void GtkWindowImpl::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // Seen before the page: the press that a drag region's start_dragging call refers to.
  g_signal_connect(webview_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(webview_, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(webview_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(webview_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(webview_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(webview_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(webview_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
  g_signal_connect(webview_, "user-message-received", G_CALLBACK(on_user_message), this);
  // Gives "script-message-with-reply-received::tgInvoke"; the part after the colons limits the
  // signal to messages sent to that one handler.
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect(content_manager_, signal.c_str(), G_CALLBACK(on_script_message), this);
}

// If GTK has already destroyed the widgets, their pointers must not be used, so only the style
// provider is released. Otherwise the handlers are disconnected first, which keeps
// gtk_widget_destroy from calling on_destroy on an object that is half gone.
GtkWindowImpl::~GtkWindowImpl() {
  if (frame_colors_) g_object_unref(frame_colors_);
  if (destroyed_) return;
  g_signal_handlers_disconnect_by_data(content_manager_, this);
  g_signal_handlers_disconnect_by_data(webview_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
}

// Null until the toplevel is realized, so callers must check it or run after that point.
GdkWindow* GtkWindowImpl::gdk_window() const {
  return gtk_widget_get_window(window_);
}

// Never below 1, so set_physical_size() and set_position() can divide by it.
int GtkWindowImpl::scale() const {
  return std::max(1, gtk_widget_get_scale_factor(window_));
}

Result<void> GtkWindowImpl::show() {
  // A hidden window holds no focus, whatever word of its last showing is still on its way.
  if (!gtk_widget_get_visible(window_)) focused_ = false;
  gtk_widget_show(window_);
  return {};
}

// focused_ is left as it is, so the focus-out that follows hiding is still reported, unless show()
// clears the flag first.
Result<void> GtkWindowImpl::hide() {
  gtk_widget_hide(window_);
  return {};
}

Result<void> GtkWindowImpl::minimize() {
  gtk_window_iconify(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkWindowImpl::unminimize() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkWindowImpl::maximize() {
  gtk_window_maximize(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkWindowImpl::unmaximize() {
  gtk_window_unmaximize(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkWindowImpl::toggle_maximize() {
  if (gtk_window_is_maximized(GTK_WINDOW(window_))) return unmaximize();
  return maximize();
}

Result<void> GtkWindowImpl::set_focus() {
  // Presenting also shows a window that was hidden; the GDK call after it asks for the keyboard
  // focus directly.
  gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
  if (GdkWindow* gdk = gdk_window()) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  return {};
}

Result<void> GtkWindowImpl::close() {
  // The same request the window manager's close button sends: it reaches the window-event
  // handler, which decides.
  gtk_window_close(GTK_WINDOW(window_));
  // Success means the request was made, not that the window has closed: on_delete can still refuse
  // it.
  return {};
}

Result<void> GtkWindowImpl::start_dragging() {
  // Button 0 is the initial value, before on_button_press has recorded a press. The window manager
  // needs the button, root position and time of a real press to take over the move.
  if (last_press_.button == 0) return Error{"no mouse button is held in the window"};
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<int>(last_press_.button),
                             static_cast<int>(last_press_.x_root),
                             static_cast<int>(last_press_.y_root), last_press_.time);
  return {};
}

Result<bool> GtkWindowImpl::is_visible() const {
  return gtk_widget_get_visible(window_) != 0;
}

Result<bool> GtkWindowImpl::is_maximized() const {
  return gtk_window_is_maximized(GTK_WINDOW(window_)) != 0;
}

Result<bool> GtkWindowImpl::is_minimized() const {
  GdkWindow* gdk = gdk_window();
  // A window that is not realized counts as not minimized.
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> GtkWindowImpl::is_focused() const {
  return gtk_window_is_active(GTK_WINDOW(window_)) != 0;
}

Result<bool> GtkWindowImpl::is_decorated() const {
  return gtk_window_get_decorated(GTK_WINDOW(window_)) != 0;
}

Result<bool> GtkWindowImpl::is_resizable() const {
  // GTK's own flag stays on even for a window of fixed size, so fixed_size_ has to be asked too.
  return !fixed_size_ && gtk_window_get_resizable(GTK_WINDOW(window_)) != 0;
}

std::string GtkWindowImpl::title() const {
  const char* title = gtk_window_get_title(GTK_WINDOW(window_));
  return title ? title : "";
}

// The frame extents include the window manager's decorations, while inner_position() starts at the
// content. GDK reports both in its own units, so (100, 50) at scale 2 becomes (200, 100).
Result<PhysicalPosition> GtkWindowImpl::outer_position() const {
  GdkWindow* gdk = gdk_window();
  if (!gdk) return Error{"the window has no place on the screen yet"};
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return PhysicalPosition{frame.x * scale(), frame.y * scale()};
}

Result<PhysicalPosition> GtkWindowImpl::inner_position() const {
  GdkWindow* gdk = gdk_window();
  if (!gdk) return Error{"the window has no place on the screen yet"};
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  return PhysicalPosition{x * scale(), y * scale()};
}

Result<PhysicalSize> GtkWindowImpl::outer_size() const {
  GdkWindow* gdk = gdk_window();
  if (!gdk) return Error{"the window has no place on the screen yet"};
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return physical(frame.width, frame.height, scale());
}

Result<PhysicalSize> GtkWindowImpl::inner_size() const {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  return physical(width, height, scale());
}

void GtkWindowImpl::resize(int width, int height) {
  // GTK accepts only positive sizes, so 0 by 300 becomes 1 by 300.
  width = std::max(1, width);
  height = std::max(1, height);
  // The hints must move before the resize. The old minimum and maximum are equal and would hold
  // the window at its former size.
  if (fixed_size_) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(
        GTK_WINDOW(window_), nullptr, &hints,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_resize(GTK_WINDOW(window_), width, height);
}

// Divides by the scale and drops the remainder: 801 by 600 at scale 2 asks GTK for 400 by 300. The
// cap of 1048576 is applied while the values are still unsigned, since a very large one would turn
// negative as an int.
Result<void> GtkWindowImpl::set_physical_size(PhysicalSize size) {
  const int s = scale();
  constexpr std::uint32_t kLargest = 1u << 20;
  resize(static_cast<int>(std::min(kLargest, size.width / static_cast<std::uint32_t>(s))),
         static_cast<int>(std::min(kLargest, size.height / static_cast<std::uint32_t>(s))));
  return {};
}

Result<void> GtkWindowImpl::set_logical_size(LogicalSize size) {
  // NaN fails every comparison and would slip through the size limit below, and rounding it or an
  // infinity to an integer gives no defined value.
  if (!std::isfinite(size.width) || !std::isfinite(size.height)) {
    return Error{"a window's size must be a finite number"};
  }
  if (std::abs(size.width) > 1e6 || std::abs(size.height) > 1e6) {
    return Error{"a window's size must be at most a million pixels"};
  }
  // Halves round away from zero, so 640.5 becomes 641. Negative sizes get this far and are raised
  // to 1 by resize().
  resize(static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
  return {};
}

Result<void> GtkWindowImpl::set_position(PhysicalPosition position) {
  const int s = scale();
  // Whole-number division drops the remainder, so x = 101 at scale 2 moves the window to 50, which
  // is 100 in device pixels.
  gtk_window_move(GTK_WINDOW(window_), position.x / s, position.y / s);
  return {};
}

Result<double> GtkWindowImpl::scale_factor() const {
  return static_cast<double>(scale());
}

Result<std::optional<Monitor>> GtkWindowImpl::current_monitor() const {
  GdkWindow* gdk = gdk_window();
  // No GdkWindow, or no monitor found for it, gives an empty value rather than an error.
  if (!gdk) return std::optional<Monitor>{};
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!monitor) return std::optional<Monitor>{};
  return std::optional<Monitor>(describe_monitor(monitor));
}

// Records that the page listens for this event. The returned id is what unlisten() needs to take
// that one listener away again.
std::uint64_t GtkWindowImpl::listen(std::string event) {
  const std::uint64_t id = g_next_listener_id++;
  listeners_[std::move(event)].insert(id);
  return id;
}

void GtkWindowImpl::unlisten(std::string_view event, std::uint64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  // Empty sets are removed because emit() only checks whether the event has an entry; one left
  // behind would make it keep sending with nobody listening. Unknown events and ids are ignored.
  if (it->second.empty()) listeners_.erase(it);
}

Result<void> GtkWindowImpl::set_frame_colors(std::uint32_t paper, std::uint32_t ink) {
  if (destroyed_) return Error{"the window " + label_ + " is closed"};
  // Colours hold blue in the high byte and red in the low one: 0xFF8000 gives red 00, green 80,
  // blue ff, so "#0080ff". Eight characters are just enough for the hash, six digits and the
  // closing NUL.
  const auto hex = [](std::uint32_t bgr) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", bgr & 0xFF, (bgr >> 8) & 0xFF,
                  (bgr >> 16) & 0xFF);
    return std::string(text);
  };
  const std::string css = "window, headerbar, .titlebar { background-color: " + hex(paper) +
                          "; background-image: none; color: " + hex(ink) + "; }";
  GtkCssProvider* provider = gtk_css_provider_new();
  // The new style is parsed before the old one is touched, so a failure leaves the current colours
  // standing.
  if (!gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr)) {
    g_object_unref(provider);
    return Error{"the frame colours could not be applied"};
  }
  // The toplevel and, when it has one, its own title bar; a frame the window manager draws
  // is not ours to paint.
  std::vector<GtkWidget*> widgets = {window_};
  if (GtkWidget* bar = gtk_window_get_titlebar(GTK_WINDOW(window_))) widgets.push_back(bar);
  for (GtkWidget* widget : widgets) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    if (frame_colors_) gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(frame_colors_));
    // One step above the priority create() uses for the configured background, so these colours
    // win over it.
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  }
  if (frame_colors_) g_object_unref(frame_colors_);
  // Keeps the reference from gtk_css_provider_new, which the next call or the destructor releases.
  frame_colors_ = provider;
  return {};
}

Result<void> GtkWindowImpl::emit(std::string_view event, const JsonValue& payload) {
  // Sending to a closed window, or an event nobody listens for, counts as success and does
  // nothing. The destroyed_ test also keeps webview_ from being used after GTK has freed it.
  if (destroyed_ || !listeners_.contains(event)) return {};
  const std::string payload_text = dump(payload);
  // The event and its payload travel as arguments: no outside text becomes script text.
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  // Each key in the dictionary becomes a variable of that name inside the script body. The event
  // name is copied to a std::string first because a string_view need not end in NUL.
  g_variant_builder_add(&arguments, "{sv}", "event",
                        g_variant_new_string(std::string(event).c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
  static constexpr const char* kDeliver =
      "const internals = window.__TG_INTERNALS__; if (internals) internals.deliver(event, "
      "payload);";
  // No callback is given, so the call returns at once and whatever the script returns or throws is
  // not reported back.
  webkit_web_view_call_async_javascript_function(webview_, kDeliver, -1,
                                                 g_variant_builder_end(&arguments), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  return {};
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  WindowEvent event(WindowEventKind::close_requested);
  self->app_.dispatch_window_event(*self, event);
  // The dispatch finishes before this is read, so a handler has had its chance to prevent the
  // close. TRUE stops GTK; FALSE lets it destroy the toplevel, which leads to on_destroy.
  return event.close_prevented() ? TRUE : FALSE;
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Marks the focus as really held during this showing, which on_focus_out requires before it
  // reports a loss.
  self->focused_ = true;
  WindowEvent event(WindowEventKind::focus_changed);
  event.focused = true;
  self->app_.dispatch_window_event(*self, event);
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // The X server reports the focus leaving a window it unmapped; when the window has been
  // shown again before that word arrives, the loss belongs to the earlier showing and would
  // hide a window that never had the focus this time.
  if (!self->focused_) return FALSE;
  self->focused_ = false;
  WindowEvent event(WindowEventKind::focus_changed);
  event.focused = false;
  self->app_.dispatch_window_event(*self, event);
  return FALSE;
}

// GTK sends the same event for moves and resizes, so each part is compared with the last one seen
// and only real changes are reported. A pure move from (0, 0) to (10, 0) dispatches moved and not
// resized.
gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  const int s = self->scale();
  const PhysicalSize size = physical(configure->width, configure->height, s);
  const PhysicalPosition position{configure->x * s, configure->y * s};
  if (size != self->last_size_) {
    // Stored before dispatching, so if a handler causes another configure event with the same
    // size, it is not reported twice.
    self->last_size_ = size;
    WindowEvent event(WindowEventKind::resized);
    event.size = size;
    self->app_.dispatch_window_event(*self, event);
    // The page's title bar reads the maximised state again after every resize.
    (void)self->emit("tg://resize", JsonValue{{"width", size.width}, {"height", size.height}});
  }
  if (position != self->last_position_) {
    self->last_position_ = position;
    WindowEvent event(WindowEventKind::moved);
    event.position = position;
    self->app_.dispatch_window_event(*self, event);
  }
  return FALSE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Set before the dispatch, so handlers that call emit() or set_frame_colors() are turned away
  // and the destructor leaves the widgets alone. window_destroyed() comes last, and nothing here
  // touches self after it.
  self->destroyed_ = true;
  WindowEvent event(WindowEventKind::destroyed);
  self->app_.dispatch_window_event(*self, event);
  self->app_.window_destroyed(self);
}

gboolean GtkWindowImpl::on_button_press(GtkWidget*, GdkEventButton* press, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // Double and triple clicks arrive as extra events of other types after the plain press, and are
  // skipped. Returning FALSE lets the page receive the press as well.
  if (press->type == GDK_BUTTON_PRESS) {
    self->last_press_ = {press->button, press->x_root, press->y_root, press->time};
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_key_press(GtkWidget*, GdkEventKey* key, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  const KeyPress press{key->time, key->hardware_keycode, key->state};
  // Only slots filled since the last page commit are compared. After 3 keys that is slots 0 to 2,
  // so an untouched slot cannot match; after 70 keys it is all 64, and the next write goes to slot
  // 6, over the oldest entry.
  const std::size_t known = std::min<std::uint64_t>(self->keys_to_page_, self->recent_keys_.size());
  for (std::size_t i = 0; i < known; ++i) {
    if (self->recent_keys_[i] == press) return FALSE;
  }
  self->recent_keys_[self->next_key_] = press;
  self->next_key_ = (self->next_key_ + 1) % self->recent_keys_.size();
  ++self->keys_to_page_;
  return FALSE;
}

gboolean GtkWindowImpl::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                        WebKitHitTestResult*, gpointer) {
  return TRUE;  // the page offers its own menus; WebKit's own never shows
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Requests for a new window are dropped, and TRUE tells WebKit the decision has been made.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // A navigation action does not say whether it is the top-level document's, so the
      // top level is held to the app's origin here, before the new document commits.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Frames and other resources are left to WebKit's default handling; only the top-level
      // document is held to the app's pages.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      // A response without an address is refused along with those the app does not accept.
      if (uri && self->app_.is_allowed_page(uri)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // pages never open windows of their own
}

void GtkWindowImpl::on_load_changed(WebKitWebView* webview, WebKitLoadEvent load, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  WebViewEvent event{WebViewEvent::Kind::load_finished, self->label_, self->id_, ""};
  if (const char* uri = webkit_web_view_get_uri(webview)) event.uri = uri;
  switch (load) {
    case WEBKIT_LOAD_STARTED:
      event.kind = WebViewEvent::Kind::navigation_started;
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A new document: the old one's listeners are gone with it, and it counts keys afresh.
      self->listeners_.clear();
      // Zeroing the count is enough to forget the old keys: on_key_press compares no more slots
      // than keys counted, so recent_keys_ need not be wiped.
      self->keys_to_page_ = 0;
      self->next_key_ = 0;
      event.kind = WebViewEvent::Kind::navigation_committed;
      break;
    case WEBKIT_LOAD_FINISHED:
      event.kind = WebViewEvent::Kind::load_finished;
      break;
    default:
      // Other stages, such as a redirect, are not passed on to the app.
      return;
  }
  self->app_.notify_webview(event);
}

void GtkWindowImpl::on_process_terminated(WebKitWebView* webview, WebKitWebProcessTerminationReason,
                                          gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // The page and its listeners went with the process, so emit() stays quiet until a new document
  // registers its own. The reason is ignored: every termination is reported as renderer_crashed.
  self->listeners_.clear();
  WebViewEvent event{WebViewEvent::Kind::renderer_crashed, self->label_, self->id_, ""};
  if (const char* uri = webkit_web_view_get_uri(webview)) event.uri = uri;
  self->app_.notify_webview(event);
}

gboolean GtkWindowImpl::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // TRUE tells WebKit the message was taken; FALSE leaves it to the default handling.
  return self->app_.serve_page_message(*self, message) ? TRUE : FALSE;
}

gboolean GtkWindowImpl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                          WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // The sink takes its own references, so the reply can still be answered after this handler
  // returns.
  auto sink = std::make_shared<ScriptReplySink>(reply, jsc_value_get_context(value));

  // The bridge sends the JSON text of [token, command, arguments]. Anything else, from a
  // frame or a script that bypassed the bridge, is refused like a missing grant.
  std::string command;
  nlohmann::json args;
  bool from_bridge = false;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    // With exceptions turned off, malformed text yields a discarded value that is not an array, so
    // it falls through to the refusal below.
    auto message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (message.is_array() && message.size() == 3 && message[1].is_string()) {
      // Read before the token is compared, so that a refusal can name the command. If the message
      // has the wrong shape, the name stays empty.
      command = message[1].get<std::string>();
      from_bridge = message[0].is_string() && message[0].get<std::string>() == self->token_;
      args = std::move(message[2]);
    }
  }
  const char* uri = webkit_web_view_get_uri(self->webview_);
  // The right token is not enough: the page the view currently shows must also be one the app
  // accepts. A refusal is delivered as an answer, so the caller is not left waiting.
  if (!from_bridge || !uri || !self->app_.is_allowed_page(uri)) {
    sink->deliver(Error{not_allowed_text(command)});
    return TRUE;
  }
  // The sink moves into the resolver, so from here on the answer comes from whoever resolves the
  // call. Returning TRUE tells WebKit the message is handled, even if that answer comes later.
  Invoke invoke{std::move(command), InvokeBody(std::move(args)), self->label_, self,
                Resolver(std::move(sink))};
  self->app_.dispatch_invoke(invoke);
  return TRUE;
}

}  // namespace tg::fw::gtk
