// The tray panel's reopen guard: the click on the icon that took the focus from the open panel
// arrives after the panel hid itself, and must not open it again.
#include <gtest/gtest.h>

#include "tray_panel/state.h"

namespace tg::tray_panel {
namespace {

using namespace std::chrono_literals;
using Clock = ReopenGuard::Clock;

TEST(ReopenGuard, HoldsBackOneToggleSoonAfterAFocusLossHide) {
  struct Case {
    const char* what;
    bool hid;                         // the panel hid itself on losing the focus at t0
    std::vector<Clock::duration> at;  // toggles, after t0
    std::vector<bool> held;           // which of them do nothing
  };
  const std::vector<Case> cases = {
      {"no hide holds nothing back", false, {0ms, 10ms}, {false, false}},
      {"at once", true, {0ms}, {true}},
      {"at the end of the hold-back", true, {300ms}, {true}},
      {"just after it", true, {301ms}, {false}},
      {"once per hide", true, {50ms, 100ms}, {true, false}},
      {"a late toggle clears the hide", true, {400ms, 410ms}, {false, false}},
      {"a clock that went back holds nothing back", true, {-5ms}, {false}},
  };
  for (const Case& c : cases) {
    ReopenGuard guard;
    const Clock::time_point t0 = Clock::time_point{} + 1h;
    if (c.hid) guard.hid_on_focus_loss(t0);
    for (std::size_t i = 0; i < c.at.size(); ++i) {
      EXPECT_EQ(guard.holds_back(t0 + c.at[i]), c.held[i]) << c.what << ", toggle " << i;
    }
  }
}

}  // namespace
}  // namespace tg::tray_panel
