#pragma once

// A flat menu exported on a D-Bus connection as com.canonical.dbusmenu, the interface through
// which notification hosts draw an item's menu themselves and send back the clicks. The menu
// is fixed once built: its layout revision never changes.
//
// Thread rule: built, exported and destroyed on the UI thread, whose main context receives
// the calls.

#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/tray.h"

namespace tg::fw::gtk {

class DbusMenu {
 public:
  // `on_click` receives the id of the item the host says was clicked.
  DbusMenu(std::vector<TrayMenuItem> items, std::function<void(std::string_view)> on_click);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // Puts the menu at `path` on `bus`; a menu already exported is first withdrawn.
  [[nodiscard]] Result<void> export_on(GDBusConnection* bus, const char* path);
  void withdraw();

  // A label as the menu protocol reads it: an underscore marks an access key, so a plain one
  // is doubled.
  [[nodiscard]] static std::string protocol_label(std::string_view text);

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer self);

  // The node `id` with its properties (all, or those named) and, `depth` levels down (-1: all),
  // its children.
  [[nodiscard]] GVariant* layout(int id, int depth, const std::vector<std::string>& names) const;
  [[nodiscard]] GVariant* properties(int id, const std::vector<std::string>& names) const;
  [[nodiscard]] bool known(int id) const;
  // A click on item `id` (1-based); false for an id that names no item.
  bool click(int id);

  std::vector<TrayMenuItem> items_;
  std::function<void(std::string_view)> on_click_;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
};

}  // namespace tg::fw::gtk
