#pragma once

// Assembles the application: plugins in a fixed order, managed states, the invoke handler,
// the one-time setup step and the window-event handler; then opens the display and builds it.

#include <functional>
#include <memory>
#include <vector>

#include "framework/app.h"
#include "framework/context.h"
#include "framework/invoke.h"
#include "framework/states.h"
#include "base/result.h"

namespace tg::fw {

// Takes a call that passed the permission check; true when the name is one of the handler's
// commands (the resolver then answers, now or later). False leaves the resolver untouched and
// the framework answers that the command is not found. UI thread.
using InvokeHandler = std::function<bool(App&, Invoke&)>;
// Runs once after the application exists and before the event loop delivers any event.
using SetupStep = std::function<Result<void>(App&)>;
using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;

struct Handlers {
  InvokeHandler invoke;
  SetupStep setup;
  WindowEventHandler window_event;
};

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
  }
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_.manage(std::move(state));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler) {
    handlers_.invoke = std::move(handler);
    return *this;
  }
  Builder& setup(SetupStep step) {
    handlers_.setup = std::move(step);
    return *this;
  }
  Builder& on_window_event(WindowEventHandler handler) {
    handlers_.window_event = std::move(handler);
    return *this;
  }

  // Opens the display, starts the plugins in order, opens the windows whose configuration
  // asks for it and runs the setup step. An error names what failed; nothing runs after it.
  // Thread rule: the thread that will run the event loop (the process's main thread).
  [[nodiscard]] Result<std::unique_ptr<App>> build(Context context);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  ManagedStates states_;
  Handlers handlers_;
};

}  // namespace tg::fw
