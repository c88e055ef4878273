#pragma once

// A notification-area icon with a menu. On a freedesktop session it is a StatusNotifierItem
// on the session bus, its menu exported beside it; a host that draws such items shows it. With
// no session bus, or no host watching for items, the icon is simply absent and nothing fails;
// a host that starts later is told of the icon then.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/context.h"

namespace tg::fw {

class App;

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class MouseButton { left, right, middle };
enum class MouseButtonState { up, down };

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  MouseButtonState state = MouseButtonState::up;
  // Where the pointer was, in physical pixels of the screen.
  double x = 0;
  double y = 0;
};

struct TrayIconConfig {
  std::string id;              // the framework's name of the icon
  std::string application_id;  // what the desktop keys its settings for the icon by
  std::string title;           // shown as the tooltip
  std::vector<TrayMenuItem> menu;
  // False: a left click is the icon's own (an icon event) and the menu opens on the right.
  bool menu_on_left_click = true;
  std::optional<Icon> icon;
  bool visible = true;
  // Both called on the UI thread.
  std::function<void(App&, std::string_view item_id)> on_menu_event;
  std::function<void(App&, const TrayIconEvent&)> on_icon_event;
};

// Every method: UI thread only.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  [[nodiscard]] virtual const std::string& id() const = 0;
  // Shows or hides the icon. Where no host shows icons, only the wish is kept.
  virtual Result<void> set_visible(bool visible) = 0;
  [[nodiscard]] virtual bool visible() const = 0;
};

}  // namespace tg::fw
