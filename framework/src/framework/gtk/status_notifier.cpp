/*
 * Exports a tray item and its menu on the session bus and announces them to the desktop's watcher.
 * Showing exports both objects and then asks for a bus name; the registration call goes out once
 * the name is owned and a watcher is present, whichever happens last. Clicks and property reads
 * come back through static callbacks that carry the item as their data pointer and answer from its
 * configuration. Hiding undoes the showing, but the watch for the watcher lasts as long as the
 * item.
 */
#include "framework/gtk/status_notifier.h"

#include <unistd.h>

#include "base/session_bus.h"
#include "framework/app.h"

namespace tg::fw::gtk {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// on_get_property has to answer each property declared here with the same type, and on_call each
// method; change them together.
constexpr const char* kIntrospection =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg type='i' name='x' direction='in'/>"
    "<arg type='i' name='y' direction='in'/></method>"
    "<method name='Activate'><arg type='i' name='x' direction='in'/>"
    "<arg type='i' name='y' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg type='i' name='x' direction='in'/>"
    "<arg type='i' name='y' direction='in'/></method>"
    "<method name='Scroll'><arg type='i' name='delta' direction='in'/>"
    "<arg type='s' name='orientation' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg type='s' name='status'/></signal>"
    "</interface></node>";

// Frees the error after copying its message, so the caller must not use it again. Null gives a
// general text.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

// The element type is given explicitly because an empty array has no child to take it from.
GVariant* no_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

// Returns a new reference, which the constructor takes over and the destructor releases, or null
// when no bus is configured or the connection fails.
GDBusConnection* StatusNotifierItem::session_bus() {
  if (!session_bus_configured()) return nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) g_error_free(error);
  return bus;
}

StatusNotifierItem::StatusNotifierItem(App& app, TrayIconConfig config, GDBusConnection* bus)
    : app_(app), config_(std::move(config)), bus_(bus) {
  menu_ = std::make_unique<DbusMenu>(config_.menu, [this](std::string_view item) {
    if (config_.on_menu_event) config_.on_menu_event(app_, item);
  });
  // Without a bus nothing is watched or exported, and set_visible only changes the flag.
  if (!bus_) return;
  // Watching starts now rather than on showing, so watcher_present_ can already be right when the
  // item is first shown. The callbacks hold a raw this, so the destructor has to end the watch.
  watcher_id_ = g_bus_watch_name_on_connection(
      bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &StatusNotifierItem::on_watcher_appeared,
      &StatusNotifierItem::on_watcher_vanished, this, nullptr);
}

// hide() comes first because it still uses the menu and the bus; the bus reference goes last,
// after everything that was set up on it.
StatusNotifierItem::~StatusNotifierItem() {
  hide();
  if (watcher_id_) g_bus_unwatch_name(watcher_id_);
  menu_.reset();
  if (bus_) g_object_unref(bus_);
}

Result<void> StatusNotifierItem::set_visible(bool visible) {
  if (visible == visible_) return {};
  if (!visible) {
    hide();
    visible_ = false;
    return {};
  }
  if (bus_) {
    // show() can fail halfway, for instance with the item exported but not its menu. hide() takes
    // back what was done, and visible_ stays false so that a later call tries again.
    if (auto shown = show(); !shown) {
      hide();
      return shown;
    }
  }
  visible_ = true;
  return {};
}

// Both objects are exported before the name is requested, so a host that learns the name finds the
// item and its menu in place. After a failure the caller must call hide().
Result<void> StatusNotifierItem::show() {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!node) return Error{take_error(error)};
  // No setter is given, as all the declared properties are read-only.
  static const GDBusInterfaceVTable vtable = {
      &StatusNotifierItem::on_call, &StatusNotifierItem::on_get_property, nullptr, {}};
  registration_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable,
                                                    this, nullptr, &error);
  // The registration holds its own reference to the interface description, so the parsed node can
  // go whether or not it succeeded.
  g_dbus_node_info_unref(node);
  if (registration_ == 0) return Error{"the tray icon could not be exported: " + take_error(error)};
  if (auto exported = menu_->export_on(bus_, kMenuPath); !exported) {
    return Error{"the tray menu could not be exported: " + exported.error()};
  }
  // The name hosts know the item by; a fresh one for each showing, so that a host still
  // dropping the last one never confuses the two.
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
              std::to_string(++generation_);
  // In process 4321 the first showing asks for "org.kde.StatusNotifierItem-4321-1" and the next
  // for one ending in "-2". Success here means only that the request was made: on_name_acquired
  // comes later. If the name is taken, on_name_lost is called instead of waiting in a queue.
  owner_id_ = g_bus_own_name_on_connection(
      bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      &StatusNotifierItem::on_name_acquired, &StatusNotifierItem::on_name_lost, this, nullptr);
  return {};
}

// Works after a partial show() and when already hidden, as ids of 0 are skipped. The name goes
// first, so hosts see the item leave before its objects disappear.
void StatusNotifierItem::hide() {
  if (owner_id_) g_bus_unown_name(owner_id_);
  owner_id_ = 0;
  named_ = false;
  if (menu_) menu_->withdraw();
  if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
  registration_ = 0;
}

void StatusNotifierItem::register_with_watcher() {
  // Called both when the name is acquired and when a watcher appears. The earlier of the two
  // returns here and the later one registers, so their order does not matter.
  if (!named_ || !watcher_present_) return;
  // No answer is awaited: a watcher that refuses leaves the icon absent, as no watcher does.
  g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

GVariant* StatusNotifierItem::icon_pixmaps() const {
  const auto& icon = config_.icon;
  // Four bytes per pixel are required: a 2 by 2 icon must have 16. A missing icon or another size
  // gives an empty list instead of reading past the data.
  if (!icon || icon->rgba.size() != std::size_t{icon->width} * icon->height * 4) {
    return no_pixmaps();
  }
  // The protocol's pixels are ARGB32 in network byte order.
  std::vector<std::uint8_t> argb(icon->rgba.size());
  // Moves alpha from last to first: R, G, B, A of 10, 20, 30, 255 become 255, 10, 20, 30. Writing
  // single bytes keeps the order independent of the machine's endianness.
  for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
    argb[i] = icon->rgba[i + 3];
    argb[i + 1] = icon->rgba[i];
    argb[i + 2] = icon->rgba[i + 1];
    argb[i + 3] = icon->rgba[i + 2];
  }
  // GLib copies the data, so argb may be destroyed when this function returns.
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guint8));
  GVariant* pixmap = g_variant_new("(ii@ay)", static_cast<gint32>(icon->width),
                                   static_cast<gint32>(icon->height), bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
}

void StatusNotifierItem::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant* parameters,
                                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string_view name = method;
  if (name == "Scroll" || name == "ContextMenu") {
    // The host draws the exported menu itself; scrolling means nothing here.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name != "Activate" && name != "SecondaryActivate") {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    return;
  }
  gint32 x = 0, y = 0;
  // GDBus has checked the arguments against the declared interface before this call, so both are
  // known to be integers.
  g_variant_get(parameters, "(ii)", &x, &y);
  // The host is answered before the app's handler runs, so its result cannot affect the reply. The
  // invocation is used up here and must not be touched again.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // A host calls these for a finished click: the button's release.
  TrayIconEvent event;
  event.kind = TrayIconEvent::Kind::click;
  event.button = name == "Activate" ? MouseButton::left : MouseButton::middle;
  event.state = MouseButtonState::up;
  event.x = x;
  event.y = y;
  if (self->config_.on_icon_event) self->config_.on_icon_event(self->app_, event);
}

// Values are built anew at each read. Returning null is only allowed with error set, as the last
// lines do.
GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const gchar*, const gchar*,
                                              const gchar*, const gchar* name, GError** error,
                                              gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string_view property = name;
  const TrayIconConfig& config = self->config_;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(config.application_id.c_str());
  if (property == "Title") return g_variant_new_string(config.title.c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconPixmap") return self->icon_pixmaps();
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return no_pixmaps();
  // Empty names leave the pixel data in IconPixmap as the only icon on offer.
  if (property == "IconThemePath" || property == "IconName" || property == "OverlayIconName" ||
      property == "AttentionIconName" || property == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (property == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), config.title.c_str(), "");
  }
  // True tells hosts to prefer opening the menu on a left click over calling Activate.
  if (property == "ItemIsMenu") return g_variant_new_boolean(config.menu_on_left_click);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

void StatusNotifierItem::on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  self->named_ = true;
  self->register_with_watcher();
}

// Also reached when the name could not be had at all; a watcher that appears afterwards is then
// not told of the item.
void StatusNotifierItem::on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<StatusNotifierItem*>(data)->named_ = false;
}

// Also runs when a watcher returns after a restart, and then registers a still visible item again
// under its current name.
void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*,
                                             gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  self->watcher_present_ = true;
  self->register_with_watcher();
}

// The name and the exported objects are kept, so the item can be registered again as soon as a
// watcher is back.
void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<StatusNotifierItem*>(data)->watcher_present_ = false;
}

}  // namespace tg::fw::gtk
