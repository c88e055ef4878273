/*
 * Serves a fixed list of tray items over D-Bus and turns the host's click events into calls of
 * on_click_. Ids tie it together: 0 is the root, and item i of items_ has id i + 1. export_on
 * registers the object with `this` as its data, after which GDBus calls on_call for methods and
 * on_get_property for properties. on_call checks ids with known() before it lets layout() or
 * properties() build a reply. withdraw() ends the registration, and the destructor relies on it.
 */
#include "framework/gtk/dbus_menu.h"

#include <algorithm>

namespace tg::fw::gtk {
namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";
// The argument types here and the format strings in on_call describe the same data, so they must
// change together: GetLayout's i, i, as is unpacked there as "(ii@as)". The property types must
// likewise match what on_get_property returns.
constexpr const char* kIntrospection =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg type='i' name='parentId' direction='in'/>"
    "<arg type='i' name='recursionDepth' direction='in'/>"
    "<arg type='as' name='propertyNames' direction='in'/>"
    "<arg type='u' name='revision' direction='out'/>"
    "<arg type='(ia{sv}av)' name='layout' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' name='ids' direction='in'/>"
    "<arg type='as' name='propertyNames' direction='in'/>"
    "<arg type='a(ia{sv})' name='properties' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' name='id' direction='in'/>"
    "<arg type='s' name='name' direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<method name='Event'><arg type='i' name='id' direction='in'/>"
    "<arg type='s' name='eventId' direction='in'/><arg type='v' name='data' direction='in'/>"
    "<arg type='u' name='timestamp' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' name='events' direction='in'/>"
    "<arg type='ai' name='idErrors' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' name='id' direction='in'/>"
    "<arg type='b' name='needUpdate' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' name='ids' direction='in'/>"
    "<arg type='ai' name='updatesNeeded' direction='out'/>"
    "<arg type='ai' name='idErrors' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})' name='updatedProps'/>"
    "<arg type='a(ias)' name='removedProps'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u' name='revision'/>"
    "<arg type='i' name='parent'/></signal>"
    "<signal name='ItemActivationRequested'><arg type='i' name='id'/>"
    "<arg type='u' name='timestamp'/></signal>"
    "</interface></node>";
// Sent with each layout. A host may compare it with the revision it already has, so a menu that
// could change would need a number that grows.
constexpr guint32 kRevision = 1;
// What one call may name; a host never needs more for a menu of a few items.
constexpr gsize kMaxNames = 64;
// Bounds the work of one call, for id lists as well as for the events of an EventGroup.
constexpr gsize kMaxIds = 256;

// Names beyond the first kMaxNames are dropped without an error. The text belongs to the child
// variant, so it is copied before the child is released.
std::vector<std::string> strings_of(GVariant* list) {
  std::vector<std::string> out;
  const gsize count = std::min(g_variant_n_children(list), kMaxNames);
  for (gsize i = 0; i < count; ++i) {
    GVariant* item = g_variant_get_child_value(list, i);
    out.emplace_back(g_variant_get_string(item, nullptr));
    g_variant_unref(item);
  }
  return out;
}

// Cut off like strings_of: of 300 ids the first 256 are kept.
std::vector<int> ints_of(GVariant* list) {
  std::vector<int> out;
  const gsize count = std::min(g_variant_n_children(list), kMaxIds);
  for (gsize i = 0; i < count; ++i) {
    GVariant* item = g_variant_get_child_value(list, i);
    out.push_back(g_variant_get_int32(item));
    g_variant_unref(item);
  }
  return out;
}

// An empty list asks for all properties, not for none.
bool wanted(const std::vector<std::string>& names, std::string_view name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Answering uses up the invocation, so callers return at once and must not reply again.
void return_unknown(GDBusMethodInvocation* invocation, int id) {
  const std::string text = "the menu has no item " + std::to_string(id);
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                             text.c_str());
}

}  // namespace

DbusMenu::DbusMenu(std::vector<TrayMenuItem> items, std::function<void(std::string_view)> on_click)
    : items_(std::move(items)), on_click_(std::move(on_click)) {}

DbusMenu::~DbusMenu() {
  withdraw();
}

// "save_as" becomes "save__as", which the host shows with one underscore.
std::string DbusMenu::protocol_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

Result<void> DbusMenu::export_on(GDBusConnection* bus, const char* path) {
  withdraw();
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!node) {
    std::string text = error->message;
    g_error_free(error);
    return Error{text};
  }
  // The null entry is the property setter, which is not needed because the introspection declares
  // each property read-only.
  static const GDBusInterfaceVTable vtable = {
      &DbusMenu::on_call, &DbusMenu::on_get_property, nullptr, {}};
  // GDBus gets a plain pointer to this object and does not keep it alive, so the registration must
  // end before the object does.
  registration_ = g_dbus_connection_register_object(bus, path, node->interfaces[0], &vtable, this,
                                                    nullptr, &error);
  // The registration holds its own reference to the interface description, so the parsed node can
  // go whether or not registering worked.
  g_dbus_node_info_unref(node);
  if (registration_ == 0) {
    std::string text = error ? error->message : "the menu could not be exported";
    if (error) g_error_free(error);
    return Error{text};
  }
  // Set only on success, so after a failed export withdraw() finds nothing to undo.
  bus_ = static_cast<GDBusConnection*>(g_object_ref(bus));
  return {};
}

// `bus_` doubles as the "exported" flag, which makes a second call harmless. The object is
// unregistered while the connection reference is still held.
void DbusMenu::withdraw() {
  if (!bus_) return;
  if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
  registration_ = 0;
  g_object_unref(bus_);
  bus_ = nullptr;
}

// The root counts as known, hence `<=`: with 3 items the valid ids are 0 to 3.
bool DbusMenu::known(int id) const {
  return id >= 0 && static_cast<std::size_t>(id) <= items_.size();
}

// The id must have passed known(), since it indexes items_ directly. The result is a floating
// variant: packing it into another variant takes it over, and a caller that does not pack it has
// to sink and release it.
GVariant* DbusMenu::properties(int id, const std::vector<std::string>& names) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted(names, "children-display")) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
  } else {
    const TrayMenuItem& item = items_[static_cast<std::size_t>(id - 1)];
    if (wanted(names, "type")) {
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("standard"));
    }
    if (wanted(names, "label")) {
      g_variant_builder_add(&props, "{sv}", "label",
                            g_variant_new_string(protocol_label(item.text).c_str()));
    }
    if (wanted(names, "enabled")) {
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    }
    if (wanted(names, "visible")) {
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
  }
  return g_variant_builder_end(&props);
}

// Only the root has children, so the recursion goes one level deep at most. With two items,
// layout(0, 1) calls layout(1, 0) and layout(2, 0); layout(0, 0) gives the root's properties and
// an empty child list. A negative depth stays -1 instead of counting down.
GVariant* DbusMenu::layout(int id, int depth, const std::vector<std::string>& names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      g_variant_builder_add(&children, "v",
                            layout(static_cast<int>(i + 1), depth < 0 ? -1 : depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
}

// True says that the item exists, not that anything ran: a disabled item takes the click and does
// nothing. The root is refused, unlike in known().
bool DbusMenu::click(int id) {
  if (id <= 0 || static_cast<std::size_t>(id) > items_.size()) return false;
  const TrayMenuItem& item = items_[static_cast<std::size_t>(id - 1)];
  if (item.enabled && on_click_) on_click_(item.id);
  return true;
}

// Each branch must answer the invocation exactly once, and answering gives it away.
void DbusMenu::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data) {
  auto* self = static_cast<DbusMenu*>(data);
  const std::string_view name = method;
  // The bus checked each call's arguments against the introspection above.
  if (name == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    const auto wanted_names = strings_of(names);
    g_variant_unref(names);
    if (!self->known(parent)) return return_unknown(invocation, parent);
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(u@(ia{sv}av))", kRevision, self->layout(parent, depth, wanted_names)));
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    auto wanted_ids = ints_of(ids);
    const auto wanted_names = strings_of(names);
    g_variant_unref(ids);
    g_variant_unref(names);
    // No ids means the whole menu, root included, so the loop runs from 0 up to and including the
    // item count.
    if (wanted_ids.empty()) {
      for (std::size_t i = 0; i <= self->items_.size(); ++i) {
        wanted_ids.push_back(static_cast<int>(i));
      }
    }
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    for (int id : wanted_ids) {
      // Unknown ids are left out of the reply rather than failing the call.
      if (self->known(id)) {
        g_variant_builder_add(&out, "(i@a{sv})", id, self->properties(id, wanted_names));
      }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    if (!self->known(id)) return return_unknown(invocation, id);
    GVariant* props = self->properties(id, {property});
    // The value gets its own reference here, so the floating dictionary can be sunk and released
    // on the next line. A name that this item does not carry gives null.
    GVariant* value = g_variant_lookup_value(props, property, nullptr);
    g_variant_unref(g_variant_ref_sink(props));
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.InvalidArgs", "the item has no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (name == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    // Copied because the text lives in the call's parameters, which may be freed once the reply
    // below gives the invocation away.
    const std::string kind = event;
    if (!self->known(id)) return return_unknown(invocation, id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Answered first: what a click does may end the event loop.
    if (kind == "clicked") self->click(id);
  } else if (name == "EventGroup") {
    GVariant* events = g_variant_get_child_value(parameters, 0);
    const gsize count = std::min(g_variant_n_children(events), kMaxIds);
    // Clicks are gathered first and run after the reply, for the same reason as in Event. They
    // keep the host's order, and an id sent twice is clicked twice.
    std::vector<int> clicked;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gsize i = 0; i < count; ++i) {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get_child(events, i, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!self->known(id)) {
        // A bad id is reported back while the other events of the group still count.
        g_variant_builder_add(&errors, "i", id);
      } else if (g_strcmp0(event, "clicked") == 0) {
        clicked.push_back(id);
      }
    }
    g_variant_unref(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (int id : clicked) self->click(id);
  } else if (name == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (!self->known(id)) return return_unknown(invocation, id);
    // The items never change, so the host never has to fetch the layout again before showing it.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    GVariant* ids = g_variant_get_child_value(parameters, 0);
    GVariantBuilder updates, errors;
    // Stays empty, since no item needs an update, but must be initialised to give the reply an
    // array of the right type.
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (int id : ints_of(ids)) {
      if (!self->known(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
  }
}

// Hands GDBus a new value, or null with `error` set; returning null without an error would break
// the callback's contract.
GVariant* DbusMenu::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError** error, gpointer) {
  const std::string_view property = name;
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s of %s", name,
              kInterface);
  return nullptr;
}

}  // namespace tg::fw::gtk
