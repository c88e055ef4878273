#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "app/hand_over.h"
#include "framework/app.h"
#include "framework/context.h"

namespace tg {

namespace shell {
class Dispatcher;
}

// The graphical application: builds the application, runs its event loop on the calling
// (main) thread and answers the process's exit code when the application exits; 101 when
// the start fails. A second start answers 0 once the running instance took its arguments, and
// 1 with a line on the error stream when it refused them or did not answer: it never runs as a
// second instance.
[[nodiscard]] int run(int argc, char** argv);

// What a test build of the program adds to the run: commands and plugins of its own, grants
// for them, and a step after setup. The program itself adds nothing.
struct RunExtension {
  std::function<void(shell::Dispatcher&)> commands;
  std::function<void(fw::Context&)> context;
  std::vector<std::unique_ptr<fw::Plugin>> plugins;  // after the program's own
  std::function<void(fw::App&)> after_setup;
  // How long a second start waits for the running instance to take it.
  std::chrono::milliseconds hand_over_wait = shell::kHandOverWait;
};

[[nodiscard]] int run_with(int argc, char** argv, RunExtension extension);

}  // namespace tg
