#pragma once

// Where the tray panel opens beside the click on its icon, and the heights the panel's page
// may ask for. Pure arithmetic in physical pixels, 32-bit like the window system's.

#include <cstdint>

namespace tg::desktop {

struct Area {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
};

struct PanelPlace {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
};

inline constexpr double kPanelWidth = 320;
inline constexpr double kPanelHeightMin = 140;
inline constexpr double kPanelHeightMax = 380;
inline constexpr double kPanelMargin = 12;

// The panel's height in logical pixels: 380 when `height` is not finite, else clamped to 140
// to 380.
[[nodiscard]] double clamp_panel_height(double height);

// The panel's edges for a click at (x, y) on a monitor of `scale` whose work area is `work`:
// 320 x height logical pixels, centred on the click and kept 12 logical pixels inside the
// work area; above the work area's bottom, or below its top when the click is above it (a
// panel along the top of the screen).
[[nodiscard]] PanelPlace place_tray_panel(const Area& work, double scale, double x, double y,
                                          double height);

}  // namespace tg::desktop
