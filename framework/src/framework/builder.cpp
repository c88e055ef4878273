/*
 * Turns the builder's collected parts into a started application, initialising GTK first and
 * reporting each failed step as an error.
 */
#include "framework/builder.h"

#include <gtk/gtk.h>

#include "framework/gtk/gtk_app.h"
#include "framework/main_thread.h"

namespace tg::fw {

Result<std::unique_ptr<App>> Builder::build(Context context) {
  mark_main_thread();
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error{"no display could be opened: set DISPLAY or WAYLAND_DISPLAY to a running display"};
  }
  if (!context.assets) return Error{"the application context has no page assets"};
  // Moves the states, plugins and handlers out of the builder, so a later build would not have
  // them, even after a failed start.
  auto app = std::make_unique<gtk::GtkApp>(std::move(context), std::move(states_),
                                           std::move(plugins_), std::move(handlers_));
  if (auto started = app->start(); !started) return Error{started.error()};
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace tg::fw
