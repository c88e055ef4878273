/*
 * Decides whether this process is the one running instance, by asking the session bus for a
 * well-known name, or through the socket mode when no session bus is configured. The winner keeps
 * a guard that receives later starts through an exported HandOver method; a loser calls that
 * method on the name's owner and reports how it went. Starts that arrive before a handler is set
 * are queued and delivered once it is. An Error means that neither outcome could be established,
 * which differs from a refusal by the running instance.
 */
#include "app/single_instance.h"

#include <gio/gio.h>
#include <unistd.h>

#include <deque>

#include "app/hand_over.h"
#include "app/socket_instance.h"
#include "base/session_bus.h"

namespace tg::shell {
namespace {

constexpr const char* kBusName = "org.tesselgrove.TesselGrove";
constexpr const char* kObjectPath = "/org/tesselgrove/TesselGrove";
constexpr const char* kInterface = "org.tesselgrove.Instance";
// The argument types must stay in step with the "(ass)" that `on_call` checks and `hand_over`
// sends: an array of strings, then one string.
constexpr const char* kIntrospection =
    "<node><interface name='org.tesselgrove.Instance'>"
    "<method name='HandOver'><arg type='as' name='args' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;

// Frees `error`, so the caller's pointer must not be used afterwards; null gives a general text.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

// Owns one reference to the bus connection and the object exported on it. The registration holds a
// plain pointer to this instance, so the destructor withdraws the object before it releases the
// connection.
class BusInstance final : public SingleInstance {
 public:
  explicit BusInstance(GDBusConnection* bus) : bus_(bus) {}
  ~BusInstance() override {
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    g_object_unref(bus_);
  }

  Result<void> register_object() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node) return Error{take_error(error)};
    static const GDBusInterfaceVTable vtable = {&BusInstance::on_call, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, kObjectPath, node->interfaces[0],
                                                      &vtable, this, nullptr, &error);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can go whether or not registering succeeded.
    g_dbus_node_info_unref(node);
    if (registration_ == 0) return Error{take_error(error)};
    return {};
  }

  void on_second_start(std::function<void(SecondStart)> handler) override {
    handler_ = std::move(handler);
    if (pending_.empty()) return;
    // Queued starts are delivered from the main loop, oldest first, so the handler does not run
    // inside this call.
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* instance = static_cast<BusInstance*>(self);
          while (!instance->pending_.empty()) {
            SecondStart start = std::move(instance->pending_.front());
            instance->pending_.pop_front();
            instance->handler_(std::move(start));
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self) {
    auto* instance = static_cast<BusInstance*>(self);
    // The type is checked before the parameters are unpacked, since the child and string getters
    // below rely on it.
    if (g_strcmp0(method, "HandOver") != 0 ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.InvalidArgs", "HandOver takes (as, s)");
      return;
    }
    GVariant* list = g_variant_get_child_value(parameters, 0);
    GVariant* cwd = g_variant_get_child_value(parameters, 1);
    SecondStart start;
    gsize cwd_length = 0;
    const gchar* folder = g_variant_get_string(cwd, &cwd_length);
    std::size_t bytes = cwd_length;
    const gsize count = g_variant_n_children(list);
    // The count and the folder are checked before any argument is copied, and the loop stops at
    // the first argument that breaks a limit. With a folder of 576 bytes, arguments of 1,048,000
    // bytes reach exactly 1,048,576 and still fit; one more byte is refused.
    bool fits = hand_over_fits(count, bytes);
    for (gsize i = 0; i < count && fits; ++i) {
      gsize length = 0;
      GVariant* item = g_variant_get_child_value(list, i);
      const gchar* text = g_variant_get_string(item, &length);
      bytes += length;
      fits = hand_over_fits(count, bytes);
      if (fits) start.args.emplace_back(text, length);
      g_variant_unref(item);
    }
    // `folder` points into `cwd`, so it is copied before that variant is released.
    start.cwd.assign(folder, cwd_length);
    g_variant_unref(list);
    g_variant_unref(cwd);
    if (!fits) {
      g_dbus_method_invocation_return_dbus_error(invocation,
                                                 "org.freedesktop.DBus.Error.LimitsExceeded",
                                                 std::string(kHandOverLimitText).c_str());
      return;
    }
    // Answered before the handler runs, so the second start can end without waiting for the
    // windows to react. A start that is only queued is answered the same way.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (instance->handler_) {
      instance->handler_(std::move(start));
    } else {
      instance->pending_.push_back(std::move(start));
    }
  }

  GDBusConnection* bus_;
  guint registration_ = 0;
  std::function<void(SecondStart)> handler_;
  std::deque<SecondStart> pending_;
};

// Hands this start to the name's owner: empty when it took it, else the text this start ends
// with.
std::string hand_over(GDBusConnection* bus, int argc, char** argv, std::chrono::milliseconds wait) {
  gchar* cwd = g_get_current_dir();
  // A folder name that is not UTF-8 cannot travel as a D-Bus string, so it is sent as an empty
  // one.
  std::string folder = g_utf8_validate(cwd, -1, nullptr) ? cwd : "";
  g_free(cwd);
  // Counts the arguments as they were given, including those that the loop below leaves out.
  if (auto fits = check_hand_over({argv, static_cast<std::size_t>(argc)}, folder); !fits) {
    return fits.error();
  }
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (int i = 0; i < argc; ++i) {
    // D-Bus strings are UTF-8; an argument that is not is of no use to the running instance.
    if (g_utf8_validate(argv[i], -1, nullptr)) g_variant_builder_add(&list, "s", argv[i]);
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kInterface, "HandOver",
                                                g_variant_new("(ass)", &list, folder.c_str()),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(wait.count()), nullptr, &error);
  // The reply carries no values: its arrival alone means that the owner took the start.
  if (reply) {
    g_variant_unref(reply);
    return {};
  }
  // A stopped or hung owner leaves the call unanswered; the bus then ends it as timed out or
  // with no reply.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT)) {
    g_error_free(error);
    return hand_over_unanswered(wait);
  }
  // Removes the D-Bus error name that GLib puts in front, leaving the owner's own words. For a
  // start over the limits, the text then reads "refused this start: a start hands over at most
  // 4096 arguments of 1 MiB in all."
  if (error) g_dbus_error_strip_remote_error(error);
  return hand_over_refused(take_error(error));
}

}  // namespace

Result<Claim> claim_single_instance(int argc, char** argv, std::chrono::milliseconds wait) {
  if (!session_bus_configured()) return claim_by_socket(argc, argv, wait);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return Error{"the session bus is out of reach: " + take_error(error)};
  // From here the instance owns the connection, so the error returns below release it. It also
  // keeps `bus` valid through the hand-over of a losing start and withdraws the exported object
  // when that start returns.
  auto instance = std::make_unique<BusInstance>(bus);
  // The object is in place before the name is ours, so a hand-over never finds it missing.
  if (auto registered = instance->register_object(); !registered) return Error{registered.error()};
  // With the do-not-queue flag, a start that loses does not wait in line to inherit the name when
  // the owner exits.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kBusName, kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &error);
  if (!reply)
    return Error{"could not ask the session bus for the instance name: " + take_error(error)};
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  Claim claim;
  // The guard is handed out only to the name's owner; any other answer is treated as another
  // instance holding the name.
  if (answer == kPrimaryOwner) {
    claim.guard = std::move(instance);
    return claim;
  }
  claim.refused = hand_over(bus, argc, argv, wait);
  // An empty text means taken, so a losing start has either `handed_over` set or a reason in
  // `refused`, never both.
  claim.handed_over = claim.refused.empty();
  return claim;
}

}  // namespace tg::shell
