#include "tray_panel/panel.h"

#include <cmath>
#include <limits>

#include "desktop/tray_placement.h"
#include "lib/data_folder.h"
#include "tray_panel/state.h"

namespace tg::tray_panel {
namespace {

std::int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  if (value <= std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (value >= std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(value);
}

desktop::Area area_of(const fw::PhysicalRect& rect) {
  return {rect.position.x, rect.position.y, saturate(static_cast<double>(rect.size.width)),
          saturate(static_cast<double>(rect.size.height))};
}

std::uint32_t extent(std::int32_t value) {
  return value < 0 ? 0u : static_cast<std::uint32_t>(value);
}

}  // namespace

Result<void> build_tray_panel(fw::App& app) {
  auto browser_data = shell::webview_folder(app);
  if (!browser_data) return Error{browser_data.error()};
  fw::WindowConfig config;
  config.label = "tray";
  config.url = "tray.html";
  config.title = "Tessel Grove";
  config.data_directory = *browser_data;  // the same storage as the main window
  config.width = desktop::kPanelWidth;
  config.height = desktop::kPanelHeightMax;
  config.decorations = false;
  config.shadow = true;
  config.resizable = false;
  config.always_on_top = true;
  config.skip_taskbar = true;
  config.visible = false;
  if (const auto* main = app.context().config.window("main")) {
    config.background_color = main->background_color;
  }
  auto built = app.create_window(config);
  if (!built) return Error{built.error()};
  return {};
}

void place_tray_panel(fw::App& app, fw::Window& panel, double x, double y, double height) {
  const double click_x = saturate(std::trunc(x));
  const double click_y = saturate(std::trunc(y));
  const auto monitor = app.state<TrayPanel>().monitor_at(app, click_x, click_y);
  if (!monitor) return;
  const desktop::PanelPlace place =
      desktop::place_tray_panel(area_of(monitor->work_area), monitor->scale_factor, x, y, height);
  (void)panel.set_physical_size({extent(place.width), extent(place.height)});
  (void)panel.set_position({place.left, place.top});
}

void toggle_tray_panel(fw::App& app, double x, double y) {
  fw::Window* panel = app.window("tray");
  if (!panel) return;
  auto& state = app.state<TrayPanel>();
  if (state.reopen_guard().holds_back(ReopenGuard::Clock::now())) return;
  if (auto visible = panel->is_visible(); visible && *visible) {
    (void)panel->hide();
    return;
  }
  const double height = state.height().value_or(desktop::kPanelHeightMax);
  // Placed before it shows, so it never flashes elsewhere, and again once shown, where the
  // window system may have moved it on mapping.
  place_tray_panel(app, *panel, x, y, height);
  (void)panel->show();
  place_tray_panel(app, *panel, x, y, height);
  (void)panel->set_focus();
}

Result<void> tray_panel_fit(fw::App& app, double height) {
  const double fitted = desktop::clamp_panel_height(height);
  auto& state = app.state<TrayPanel>();
  state.set_height(fitted);
  fw::Window* panel = app.window("tray");
  if (!panel) return {};
  if (auto visible = panel->is_visible(); !visible || !*visible) return {};

  const auto old_position = panel->outer_position();
  const auto old_outer = panel->outer_size();
  const auto old_inner = panel->inner_size();
  const auto monitor = state.monitor_of(app, *panel);
  if (auto sized = panel->set_logical_size({desktop::kPanelWidth, fitted}); !sized) return sized;
  const auto scale = panel->scale_factor();
  if (!old_position || !old_outer || !old_inner || !monitor || !*monitor || !scale) return {};

  // GTK applies a resize only later, so the new outer height is worked out rather than read
  // back: the frame around the page stays as it was.
  const std::int64_t frame =
      static_cast<std::int64_t>(old_outer->height) - static_cast<std::int64_t>(old_inner->height);
  const std::int64_t new_height = frame + saturate(std::round(fitted * *scale));
  const std::int32_t threshold = saturate(std::trunc(24 * (*monitor)->scale_factor));
  const std::int64_t below_top =
      static_cast<std::int64_t>(old_position->y) - (*monitor)->work_area.position.y;
  if (below_top > threshold) {
    const std::int64_t top = static_cast<std::int64_t>(old_position->y) +
                             static_cast<std::int64_t>(old_outer->height) - new_height;
    (void)panel->set_position({old_position->x, saturate(static_cast<double>(top))});
  }
  return {};
}

void panel_focus_changed(fw::App& app, fw::Window& panel, bool focused) {
  if (focused) return;
  // Only a hide of the shown panel counts for the next click: hiding it through a click on
  // the icon takes its focus too, and that click has had its toggle.
  auto visible = panel.is_visible();
  (void)panel.hide();
  auto* state = app.try_state<TrayPanel>();
  if (state && visible && *visible) {
    state->reopen_guard().hid_on_focus_loss(ReopenGuard::Clock::now());
  }
}

}  // namespace tg::tray_panel
