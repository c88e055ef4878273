#pragma once

#include <gdk/gdk.h>

#include "framework/types.h"

namespace tg::fw::gtk {

// A monitor's areas in physical pixels. UI thread.
Monitor describe_monitor(GdkMonitor* monitor);

}  // namespace tg::fw::gtk
