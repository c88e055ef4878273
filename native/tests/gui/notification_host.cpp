/*
 * Plays the desktop panel's side of the tray protocol on a session bus: it takes the watcher's
 * name, records the items that programs register, and reads and clicks them as a panel would. A
 * thread of its own runs a GLib main loop, whose callbacks change the item lists under a mutex and
 * wake the waiting methods. Calls to an item go out from the caller's thread over the same
 * connection and block until answered. The constructor waits until the thread has connected or
 * failed, and the destructor stops the loop and joins the thread.
 */
#include "gui/notification_host.h"

#include <algorithm>
#include <stdexcept>

namespace tg::gui {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kIntrospection =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

// Copies the message and frees the error, so the pointer must not be used afterwards. A null error
// is accepted and gives a general text.
std::string take(GError* error) {
  std::string text = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

NotificationHost::NotificationHost(const std::string& address, bool own_now) : address_(address) {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_; });
  if (!bus_) throw std::runtime_error("the test host could not reach the bus at " + address);
  lock.unlock();
  // The name is requested only after run() has registered the object, so a program that sees the
  // watcher appear finds its methods there.
  if (own_now) own_watcher();
}

NotificationHost::~NotificationHost() {
  // Quit from inside the loop, so a loop not yet running cannot miss it.
  if (loop_) {
    // context_ is not this thread's default context, so the call is queued there as a source, and
    // the loop runs it in its first or next round.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  if (thread_.joinable()) thread_.join();
}

void NotificationHost::run() {
  context_ = g_main_context_new();
  // GDBus delivers method calls and signals to the context that is the thread's default at
  // registration. Without this line on_call and on_name_owner_changed would be sent to the global
  // context, which this loop does not run.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  bus_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  guint registration = 0, subscription = 0;
  if (bus_) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotificationHost::on_call, nullptr, nullptr, {}};
    registration = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go.
    g_dbus_node_info_unref(node);
    subscription = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &NotificationHost::on_name_owner_changed, this, nullptr);
    loop_ = g_main_loop_new(context_, FALSE);
  } else {
    g_error_free(error);
  }
  {
    // Setting the flag under the mutex keeps the constructor from missing the wake-up between its
    // check and its sleep, and makes bus_ and loop_, written before, visible to it.
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  changed_.notify_all();
  if (!bus_) {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    return;
  }
  g_main_loop_run(loop_);
  g_dbus_connection_signal_unsubscribe(bus_, subscription);
  g_dbus_connection_unregister_object(bus_, registration);
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  g_main_loop_unref(loop_);
  // Unregistering and closing can leave sources queued on this context. These rounds do not block;
  // they dispatch what is ready before the context is dropped.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void NotificationHost::own_watcher() {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kWatcher, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, nullptr);
  if (!reply) throw std::runtime_error("the test host could not own the watcher's name");
  g_variant_unref(reply);
}

// Runs on the loop's thread. Both registration methods take one string, so one format reads
// either; only an item's registration changes the lists, and both get an empty reply.
void NotificationHost::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                               const gchar* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<NotificationHost*>(data);
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // An item may name itself by its object path; it is then its sender.
    const std::string item = service[0] == '/' ? sender : service;
    {
      std::lock_guard lock(self->mutex_);
      // registered_ keeps each registration, repeats included, while live_ loses an entry when its
      // name leaves the bus.
      self->registered_.push_back(item);
      self->live_.push_back(item);
    }
    self->changed_.notify_all();
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void NotificationHost::on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*,
                                             const gchar*, const gchar*, GVariant* parameters,
                                             gpointer data) {
  auto* self = static_cast<NotificationHost*>(data);
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  // The bus sends this signal for each change of owner. An empty new owner means that the name is
  // gone; gains and handovers are ignored.
  if (new_owner[0] != '\0') return;
  {
    std::lock_guard lock(self->mutex_);
    // Removes each entry with this name, so an item that registered twice disappears at once. A
    // name that was never an item removes nothing.
    std::erase(self->live_, std::string(name));
  }
  self->changed_.notify_all();
}

std::optional<std::string> NotificationHost::wait_item(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return !live_.empty(); })) return std::nullopt;
  // The most recently registered item still alive, copied while the lock is held.
  return live_.back();
}

// Answers true at once when no item has registered yet, so a test of an item's removal must first
// have seen it with wait_item.
bool NotificationHost::wait_no_item(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return live_.empty(); });
}

std::vector<std::string> NotificationHost::registrations() {
  std::lock_guard lock(mutex_);
  return registered_;
}

// Returns a reply that the caller must unref, or null on an error or after 20 seconds. The call
// consumes parameters made by g_variant_new, whose reference is floating, so callers must not free
// them.
GVariant* NotificationHost::call(const std::string& name, const std::string& path,
                                 const std::string& interface, const std::string& method,
                                 GVariant* parameters, std::string* error) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, name.c_str(), path.c_str(), interface.c_str(),
                                                method.c_str(), parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &failure);
  if (!reply) {
    // Taken even when the caller wants no text, because take() also frees the error.
    const std::string text = take(failure);
    if (error) *error = text;
  }
  return reply;
}

GVariant* NotificationHost::item_property(const std::string& item, const std::string& property) {
  GVariant* reply = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // Get answers with the value boxed in a variant. Unpacking gives a reference of its own, so the
  // value outlives the reply and the caller must unref it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

bool NotificationHost::activate(const std::string& item, int x, int y) {
  GVariant* reply = call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", x, y));
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

std::string NotificationHost::menu_path(const std::string& item) {
  GVariant* path = item_property(item, "Menu");
  // A valid object path even without an answer, as GDBus requires one for the calls that follow.
  if (!path) return "/";
  std::string out = g_variant_get_string(path, nullptr);
  g_variant_unref(path);
  return out;
}

// Lists the top level of the menu only, without going into submenus. A failed call gives an empty
// list, just as an empty menu does.
std::vector<std::pair<int, std::string>> NotificationHost::menu_items(const std::string& item) {
  std::vector<std::pair<int, std::string>> out;
  const std::string path = menu_path(item);
  const gchar* names[] = {"label", nullptr};
  GVariant* reply = call(item, path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, names));
  if (!reply) return out;
  // The reply is a revision and the layout, and the layout is (id, properties, children). Hence
  // child 1 of the reply and child 2 of the layout; each entry is a boxed variant of the same
  // shape.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    std::string text;
    // label points into props, so it is copied into text before props is released. An entry
    // without a label, such as a separator, keeps an empty text.
    if (g_variant_lookup(props, "label", "&s", &label)) text = label;
    out.emplace_back(id, text);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

bool NotificationHost::click_menu(const std::string& item, const std::string& label,
                                  std::string* error) {
  // Menu ids are looked up afresh for each click, and the first entry with the label wins if
  // several share it.
  for (const auto& [id, text] : menu_items(item)) {
    if (text != label) continue;
    GVariant* reply =
        call(item, menu_path(item), "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }
  if (error) *error = "no menu item " + label;
  return false;
}

}  // namespace tg::gui
