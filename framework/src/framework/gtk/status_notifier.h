#pragma once

// The notification-area icon as a StatusNotifierItem of our own on the session bus, with its
// menu exported beside it (com.canonical.dbusmenu). While it is visible it owns a bus name of
// its own and is registered with the watcher (org.kde.StatusNotifierWatcher); hiding it gives
// the name up, which is how hosts learn that an item is gone. A watcher that appears later is
// told of a visible item then.
//
//   hidden --show--> owning a name --name acquired--> named --watcher present--> registered
//      ^                                                                             |
//      +------------------------------------hide-------------------------------------+
//
// Thread rule: UI thread only; the bus's calls arrive on the UI thread's main context.

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/gtk/dbus_menu.h"
#include "framework/tray.h"

namespace tg::fw::gtk {

class StatusNotifierItem final : public TrayIcon {
 public:
  // `bus` may be null (no session bus): the icon then only keeps its visibility.
  StatusNotifierItem(App& app, TrayIconConfig config, GDBusConnection* bus);
  ~StatusNotifierItem() override;
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  [[nodiscard]] const std::string& id() const override { return config_.id; }
  Result<void> set_visible(bool visible) override;
  [[nodiscard]] bool visible() const override { return visible_; }

  // The session bus, when one is configured: GLib is never let to start a bus of its own.
  [[nodiscard]] static GDBusConnection* session_bus();

 private:
  Result<void> show();
  void hide();
  void register_with_watcher();
  [[nodiscard]] GVariant* icon_pixmaps() const;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer self);
  static void on_name_acquired(GDBusConnection*, const gchar* name, gpointer self);
  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);

  App& app_;
  TrayIconConfig config_;
  GDBusConnection* bus_ = nullptr;
  std::unique_ptr<DbusMenu> menu_;
  bool visible_ = false;
  bool named_ = false;
  bool watcher_present_ = false;
  unsigned generation_ = 0;  // each showing owns a fresh name
  std::string bus_name_;
  guint owner_id_ = 0;
  guint watcher_id_ = 0;
  guint registration_ = 0;
};

}  // namespace tg::fw::gtk
