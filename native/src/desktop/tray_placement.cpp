/*
 * Turns a click and a work area into a panel rectangle in whole pixels. Sizes and click are first
 * brought to 32-bit integers, then the left and top edges are worked out separately, with sums
 * saturated rather than wrapped. A panel too large for the work area keeps its size and starts at
 * the margin.
 */
#include "desktop/tray_placement.h"

#include <cmath>
#include <limits>

namespace tg::desktop {
namespace {

constexpr double kLow = std::numeric_limits<std::int32_t>::min();
constexpr double kHigh = std::numeric_limits<std::int32_t>::max();

// Saturated to 32 bits; not a number counts as 0.
std::int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  // The range tests come before the cast, since converting an out-of-range double to an integer is
  // undefined.
  if (value <= kLow) return std::numeric_limits<std::int32_t>::min();
  if (value >= kHigh) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::int32_t add(std::int64_t a, std::int64_t b) {
  return saturate(static_cast<double>(a + b));
}

}  // namespace

double clamp_panel_height(double height) {
  if (!std::isfinite(height)) return kPanelHeightMax;
  if (height < kPanelHeightMin) return kPanelHeightMin;
  if (height > kPanelHeightMax) return kPanelHeightMax;
  return height;
}

PanelPlace place_tray_panel(const Area& work, double scale, double x, double y, double height) {
  const std::int32_t w = saturate(std::round(kPanelWidth * scale));
  const std::int32_t h = saturate(std::round(height * scale));
  const std::int32_t m = saturate(std::trunc(kPanelMargin * scale));
  const std::int32_t click_x = saturate(std::trunc(x));
  const std::int32_t click_y = saturate(std::trunc(y));

  const std::int32_t left_bound = add(work.left, m);
  std::int32_t right_bound = add(add(work.left, work.width), -static_cast<std::int64_t>(m) - w);
  if (right_bound < left_bound) right_bound = left_bound;
  // With a work area 1920 wide from 0, scale 1.5 and a click at x 1800, w is 480 and m 18: 1800 -
  // 240 = 1560 is pulled back to 1920 - 18 - 480 = 1422.
  std::int32_t left = add(click_x, -(w / 2));
  if (left < left_bound) left = left_bound;
  if (left > right_bound) left = right_bound;

  std::int32_t top = 0;
  if (click_y < work.top) {
    top = add(work.top, m);
  } else {
    top = add(add(work.top, work.height), -static_cast<std::int64_t>(m) - h);
    if (top < add(work.top, m)) top = add(work.top, m);
  }
  return {left, top, w, h};
}

}  // namespace tg::desktop
