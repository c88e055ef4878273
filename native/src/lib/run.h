#pragma once

namespace tg {

// The graphical application: builds the application, runs its event loop on the calling
// (main) thread and answers the process's exit code when the application exits; 101 when
// the start fails.
[[nodiscard]] int run(int argc, char** argv);

}  // namespace tg
