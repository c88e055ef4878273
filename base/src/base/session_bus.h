#pragma once

namespace tg {

// Whether this process was given a D-Bus session bus: `DBUS_SESSION_BUS_ADDRESS` is set, or the
// per-user bus socket `$XDG_RUNTIME_DIR/bus` exists. Callers ask before connecting, because
// GLib would otherwise start a bus of its own (autolaunch) that outlives the program.
// Thread rule: any thread.
[[nodiscard]] bool session_bus_configured();

}  // namespace tg
