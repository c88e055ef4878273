/*
 * Turns GDK's logical monitor rectangles into physical pixels by multiplying them with the
 * monitor's whole-number scale factor.
 */
#include "framework/gtk/monitors.h"

namespace tg::fw::gtk {
namespace {

PhysicalRect physical(const GdkRectangle& area, int scale) {
  // At scale 2, 1920 by 1080 at (1920, 0) becomes 3840 by 2160 at (3840, 0); a negative size
  // becomes 0 before the unsigned cast.
  return {{area.x * scale, area.y * scale},
          {static_cast<std::uint32_t>(std::max(0, area.width) * scale),
           static_cast<std::uint32_t>(std::max(0, area.height) * scale)}};
}

}  // namespace

Monitor describe_monitor(GdkMonitor* monitor) {
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle geometry{}, workarea{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &workarea);
  Monitor out;
  if (const char* model = gdk_monitor_get_model(monitor)) out.name = model;
  out.area = physical(geometry, scale);
  out.work_area = physical(workarea, scale);
  out.scale_factor = scale;
  return out;
}

}  // namespace tg::fw::gtk
