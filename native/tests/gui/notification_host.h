#pragma once

// A notification host for tests: on a private session bus it owns the watcher's name
// (org.kde.StatusNotifierWatcher), keeps the items that register and drops those whose bus
// name goes away, and calls items and their menus the way a panel does.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tg::gui {

class NotificationHost {
 public:
  // Connects to the bus at `address`; owns the watcher's name now or only on `own_watcher`.
  NotificationHost(const std::string& address, bool own_now = true);
  ~NotificationHost();
  NotificationHost(const NotificationHost&) = delete;
  NotificationHost& operator=(const NotificationHost&) = delete;

  void own_watcher();

  // The bus name of a registered item whose name is still on the bus, once there is one.
  [[nodiscard]] std::optional<std::string> wait_item(std::chrono::milliseconds timeout);
  // Waits until no registered item is left on the bus.
  [[nodiscard]] bool wait_no_item(std::chrono::milliseconds timeout);
  // Every item that ever registered, in order.
  [[nodiscard]] std::vector<std::string> registrations();

  // A method call on the bus; the reply, or the error's text in `error`.
  GVariant* call(const std::string& name, const std::string& path, const std::string& interface,
                 const std::string& method, GVariant* parameters, std::string* error = nullptr);
  // A property of an item, read through org.freedesktop.DBus.Properties.
  GVariant* item_property(const std::string& item, const std::string& property);
  // Calls the item's Activate, a left click at (x, y).
  bool activate(const std::string& item, int x, int y);
  // The object path of the item's menu.
  std::string menu_path(const std::string& item);
  // The menu's (id, label) pairs under its root, as the item's Menu property names it.
  std::vector<std::pair<int, std::string>> menu_items(const std::string& item);
  // Sends a "clicked" event for the menu item labelled `label`.
  bool click_menu(const std::string& item, const std::string& label, std::string* error = nullptr);

 private:
  void run();
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self);
  static void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar*, GVariant* parameters, gpointer self);
  bool has_live_item_locked() const;

  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::vector<std::string> registered_;  // in order of registration
  std::vector<std::string> live_;        // registered and still on the bus
};

}  // namespace tg::gui
