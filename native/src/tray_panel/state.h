#pragma once

// The tray panel's managed state: the last status text the main page gave, the last height the
// panel's page fitted, and what the icon's clicks need to tell a click that reopens the panel
// from the click that just closed it.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "framework/app.h"

namespace tg::tray_panel {

// How long after the panel hid itself on losing the focus a toggle is taken for the click on
// the icon that took the focus away.
inline constexpr std::chrono::milliseconds kReopenHoldBack{300};

// A click on the icon while the panel is open first takes the focus from the panel, which
// hides it; the click's own toggle then arrives with the panel hidden and would open it again.
// The guard holds back the first toggle that comes soon after such a hide.
class ReopenGuard {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReopenGuard(std::chrono::milliseconds hold_back = kReopenHoldBack)
      : hold_back_(hold_back) {}

  void hid_on_focus_loss(Clock::time_point now) { hid_at_ = now; }
  // True when a toggle at `now` is to do nothing. Each hide holds back at most one toggle;
  // any toggle after it, held back or not, clears it.
  bool holds_back(Clock::time_point now) {
    if (!hid_at_) return false;
    const auto since = now - *hid_at_;
    hid_at_.reset();
    return since >= Clock::duration::zero() && since <= hold_back_;
  }
  void set_hold_back(std::chrono::milliseconds hold_back) { hold_back_ = hold_back; }

 private:
  std::chrono::milliseconds hold_back_;
  std::optional<Clock::time_point> hid_at_;
};

class TrayPanel {
 public:
  using MonitorLookup = std::function<std::optional<fw::Monitor>(fw::App&, double x, double y)>;

  // Thread rule for status and height: any thread.
  void set_status(std::string text) {
    const std::lock_guard lock(status_mutex_);
    status_ = std::move(text);
  }
  [[nodiscard]] std::string status() const {
    const std::lock_guard lock(status_mutex_);
    return status_;
  }
  void set_height(double height) {
    const std::lock_guard lock(height_mutex_);
    height_ = height;
  }
  [[nodiscard]] std::optional<double> height() const {
    const std::lock_guard lock(height_mutex_);
    return height_;
  }

  // UI thread.
  [[nodiscard]] ReopenGuard& reopen_guard() { return reopen_guard_; }

  // The monitor holding a point: the desktop's own, unless a test build supplies one of a
  // scale the display cannot give it. UI thread.
  [[nodiscard]] std::optional<fw::Monitor> monitor_at(fw::App& app, double x, double y) const {
    if (monitor_lookup_) return monitor_lookup_(app, x, y);
    return app.monitor_from_point(x, y);
  }
  // The monitor showing most of `window`, by the same rule. UI thread.
  [[nodiscard]] Result<std::optional<fw::Monitor>> monitor_of(fw::App& app,
                                                              const fw::Window& window) const {
    if (!monitor_lookup_) return window.current_monitor();
    auto position = window.outer_position();
    auto size = window.outer_size();
    if (!position || !size) return Error{"the window has no place on the screen yet"};
    return monitor_lookup_(app, position->x + size->width / 2.0, position->y + size->height / 2.0);
  }
  void set_monitor_lookup(MonitorLookup lookup) { monitor_lookup_ = std::move(lookup); }

 private:
  mutable std::mutex status_mutex_;
  std::string status_;
  mutable std::mutex height_mutex_;
  std::optional<double> height_;
  ReopenGuard reopen_guard_;
  MonitorLookup monitor_lookup_;
};

}  // namespace tg::tray_panel
