/*
 * Turns a folder's path into a file URI and offers it first to the file manager's bus service,
 * then to the desktop's default handler. The bus errors are dropped, since the second way is still
 * open; the caller sees an error when the name is refused, the URI cannot be made or the handler
 * fails as well.
 */
#include "mirror_shell/reveal.h"

#include <gio/gio.h>

#include "base/session_bus.h"
#include "mirror_shell/lifecycle.h"

namespace tg::mirror_shell {

Result<void> show_in_file_manager(const std::filesystem::path& folder) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = error != nullptr ? error->message : "the folder has no address";
    g_clear_error(&error);
    return Error{text};
  }
  bool shown = false;
  // Without a session bus of its own the program asks none: GLib would start one (autolaunch).
  GDBusConnection* bus =
      session_bus_configured() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
  if (bus != nullptr) {
    const gchar* uris[] = {uri, nullptr};
    // Blocks the calling thread for up to 5000 ms. A null answer, whether from a timeout or a
    // missing service, leads to the fallback below.
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowFolders", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (answer != nullptr) {
      shown = true;
      g_variant_unref(answer);
    }
    g_object_unref(bus);
  }
  if (!shown && !g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    // The message is copied before g_clear_error frees it.
    std::string text = error != nullptr ? error->message : "no program opens folders";
    g_clear_error(&error);
    g_free(uri);
    return Error{text};
  }
  g_free(uri);
  return {};
}

Result<void> reveal(const std::filesystem::path& root, const std::optional<std::string>& name) {
  auto target = reveal_target(root, name);
  if (!target) return Error{target.error()};
  return show_in_file_manager(*target);
}

}  // namespace tg::mirror_shell
