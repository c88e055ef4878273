#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "framework/app.h"
#include "framework/context.h"

namespace tg {

namespace shell {
class Dispatcher;
}

// The graphical application: builds the application, runs its event loop on the calling
// (main) thread and answers the process's exit code when the application exits; 101 when
// the start fails.
[[nodiscard]] int run(int argc, char** argv);

// What a test build of the program adds to the run: commands and plugins of its own, grants
// for them, and a step after setup. The program itself adds nothing.
struct RunExtension {
  std::function<void(shell::Dispatcher&)> commands;
  std::function<void(fw::Context&)> context;
  std::vector<std::unique_ptr<fw::Plugin>> plugins;  // after the program's own
  std::function<void(fw::App&)> after_setup;
};

[[nodiscard]] int run_with(int argc, char** argv, RunExtension extension);

}  // namespace tg
