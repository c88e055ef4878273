// The framework's own commands: the window operations a page's title bar needs, the page's
// event listeners and the application's identity. Each acts on the window whose web view
// made the call; no argument can name another window.
#include <functional>
#include <map>
#include <string_view>

#include "framework/args.h"
#include "framework/gtk/gtk_app.h"
#include "framework/gtk/gtk_window.h"

namespace tg::fw::gtk {
namespace {

using Json = JsonValue;

Json position_json(PhysicalPosition position) {
  return {{"x", position.x}, {"y", position.y}};
}
Json size_json(PhysicalSize size) {
  return {{"width", size.width}, {"height", size.height}};
}

// No monitor is an ordinary answer, not an error: the page receives null and has to check for it.
Json monitor_json(const std::optional<Monitor>& monitor) {
  if (!monitor) return nullptr;
  return {{"name", monitor->name},
          {"position", position_json(monitor->area.position)},
          {"size", size_json(monitor->area.size)},
          {"workArea",
           {{"position", position_json(monitor->work_area.position)},
            {"size", size_json(monitor->work_area.size)}}},
          {"scaleFactor", monitor->scale_factor}};
}

// Settles the call once, either way: a failed result rejects with its own error text, a good one
// passes through `to_json` first. The value is read only after the error branch has returned.
template <class T, class ToJson>
void answer(Invoke& invoke, Result<T> result, ToJson to_json) {
  if (!result) {
    invoke.resolver.reject(result.error());
    return;
  }
  invoke.resolver.resolve(to_json(result.value()));
}

// Operations without a value resolve with null, so the page still learns that they succeeded.
void answer(Invoke& invoke, Result<void> result) {
  if (!result) {
    invoke.resolver.reject(result.error());
    return;
  }
  invoke.resolver.resolve(nullptr);
}

// Event names are letters, digits and "-", "/", ":", "_".
bool is_event_name(std::string_view name) {
  // The loop below would accept an empty name, since it has no character to refuse.
  if (name.empty()) return false;
  for (char c : name) {
    // Spelled out as ASCII ranges, so the locale has no say and bytes of non-ASCII letters are
    // refused. "app/ready:1" passes; "app ready" fails at the space.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

using WindowCommand = std::function<void(GtkWindowImpl&, Invoke&)>;

// Built on the first call and kept for the life of the process. The keys are views of string
// literals, so they stay valid; a key made from a temporary string would not. Each entry must
// settle the resolver itself, because the caller reports the command as handled whatever the entry
// does.
const std::map<std::string_view, WindowCommand>& window_commands() {
  static const std::map<std::string_view, WindowCommand> commands = {
      {"minimize", [](GtkWindowImpl& w, Invoke& i) { answer(i, w.minimize()); }},
      {"unminimize", [](GtkWindowImpl& w, Invoke& i) { answer(i, w.unminimize()); }},
      {"maximize", [](GtkWindowImpl& w, Invoke& i) { answer(i, w.maximize()); }},
      {"unmaximize", [](GtkWindowImpl& w, Invoke& i) { answer(i, w.unmaximize()); }},
      {"toggle_maximize", [](GtkWindowImpl& w, Invoke& i) { answer(i, w.toggle_maximize()); }},
      {"internal_toggle_maximize",
       [](GtkWindowImpl& w, Invoke& i) { answer(i, w.toggle_maximize()); }},
      {"close", [](GtkWindowImpl& w, Invoke& i) { answer(i, w.close()); }},
      {"hide", [](GtkWindowImpl& w, Invoke& i) { answer(i, w.hide()); }},
      {"show", [](GtkWindowImpl& w, Invoke& i) { answer(i, w.show()); }},
      {"set_focus", [](GtkWindowImpl& w, Invoke& i) { answer(i, w.set_focus()); }},
      {"start_dragging", [](GtkWindowImpl& w, Invoke& i) { answer(i, w.start_dragging()); }},
      {"is_maximized",
       [](GtkWindowImpl& w, Invoke& i) { answer(i, w.is_maximized(), [](bool b) { return b; }); }},
      {"is_minimized",
       [](GtkWindowImpl& w, Invoke& i) { answer(i, w.is_minimized(), [](bool b) { return b; }); }},
      {"is_visible",
       [](GtkWindowImpl& w, Invoke& i) { answer(i, w.is_visible(), [](bool b) { return b; }); }},
      {"is_focused",
       [](GtkWindowImpl& w, Invoke& i) { answer(i, w.is_focused(), [](bool b) { return b; }); }},
      {"is_decorated",
       [](GtkWindowImpl& w, Invoke& i) { answer(i, w.is_decorated(), [](bool b) { return b; }); }},
      {"is_resizable",
       [](GtkWindowImpl& w, Invoke& i) { answer(i, w.is_resizable(), [](bool b) { return b; }); }},
      {"title", [](GtkWindowImpl& w, Invoke& i) { i.resolver.resolve(w.title()); }},
      {"inner_size", [](GtkWindowImpl& w, Invoke& i) { answer(i, w.inner_size(), size_json); }},
      {"outer_size", [](GtkWindowImpl& w, Invoke& i) { answer(i, w.outer_size(), size_json); }},
      {"inner_position",
       [](GtkWindowImpl& w, Invoke& i) { answer(i, w.inner_position(), position_json); }},
      {"outer_position",
       [](GtkWindowImpl& w, Invoke& i) { answer(i, w.outer_position(), position_json); }},
      {"scale_factor", [](GtkWindowImpl& w,
                          Invoke& i) { answer(i, w.scale_factor(), [](double s) { return s; }); }},
      {"current_monitor",
       [](GtkWindowImpl& w, Invoke& i) { answer(i, w.current_monitor(), monitor_json); }},
  };
  return commands;
}

// True means the name was recognised and the resolver settled, even if by a rejection over bad
// arguments. False leaves the resolver untouched, so the call can still be answered elsewhere.
bool event_command(GtkWindowImpl& window, std::string_view name, Invoke& invoke) {
  const ArgReader args(invoke.command, invoke.body);
  if (name == "listen") {
    auto event = args.get<std::string>("event");
    if (!event) {
      invoke.resolver.reject(event.error());
    } else if (!is_event_name(*event)) {
      // The name is checked before the window hears of it, so a refused name registers no
      // listener.
      invoke.resolver.reject("not an event name: " + *event);
    } else {
      invoke.resolver.resolve(window.listen(std::move(event).value()));
    }
    return true;
  }
  if (name == "unlisten") {
    auto event = args.get<std::string>("event");
    // A missing event name is carried over as the error of `id`, so the single test below covers
    // both arguments. Where `*event` is used, a good `id` implies a good `event`.
    auto id =
        event ? args.get<std::uint64_t>("eventId") : Result<std::uint64_t>(Error{event.error()});
    if (!id) {
      invoke.resolver.reject(id.error());
    } else {
      window.unlisten(*event, *id);
      invoke.resolver.resolve(nullptr);
    }
    return true;
  }
  return false;
}

// Answers from the configuration alone and needs no window. An unknown name returns false with the
// resolver untouched.
bool app_command(GtkApp& app, std::string_view name, Invoke& invoke) {
  const PackageInfo& package = app.context().config.package;
  if (name == "version") {
    invoke.resolver.resolve(package.version);
  } else if (name == "name") {
    invoke.resolver.resolve(package.product_name);
  } else if (name == "identifier") {
    invoke.resolver.resolve(package.identifier);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Splits the command at the bar: in "plugin:window|minimize" the bar is at index 13, so the plugin
// is the 6 characters from index 7 and the name starts at 14. A command with a bar must begin with
// "plugin:". Both parts are views into invoke.command, which has to stay unchanged while they are
// in use. False means that nothing here answered.
bool handle_core_command(GtkApp& app, Invoke& invoke) {
  const std::string_view key = invoke.command;
  const std::size_t bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view plugin = key.substr(7, bar - 7);  // after "plugin:"
  const std::string_view name = key.substr(bar + 1);
  if (plugin == "app") return app_command(app, name, invoke);
  // The two monitor lists come from the application, so they are handled before a window is
  // required.
  if (plugin == "window" && name == "primary_monitor") {
    invoke.resolver.resolve(monitor_json(app.primary_monitor()));
    return true;
  }
  if (plugin == "window" && name == "available_monitors") {
    Json list = Json::array();
    for (const Monitor& monitor : app.available_monitors()) list.push_back(monitor_json(monitor));
    invoke.resolver.resolve(std::move(list));
    return true;
  }
  // The cast relies on each window in this backend being a GtkWindowImpl. Without a window the
  // remaining commands have nothing to act on and count as not handled.
  auto* window = static_cast<GtkWindowImpl*>(invoke.window);
  if (!window) return false;
  if (plugin == "event") return event_command(*window, name, invoke);
  if (plugin != "window") return false;
  const auto& commands = window_commands();
  auto it = commands.find(name);
  if (it == commands.end()) return false;
  it->second(*window, invoke);
  return true;
}

}  // namespace tg::fw::gtk
