#pragma once

// The helper host: a headless JavaScript runtime over V8 that runs one embedded bundle as
// its main module on the calling thread and says whether it ran to its end.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "helper/net/net.h"
#include "helper/runtime/ops.h"

namespace tg::helper {

// What a runner hands over.
struct ScriptRun {
  std::string name;             // the bundle's file name; names the main module and its errors
  std::string_view code;        // an ES module that may use top-level await and imports nothing
  Extension caller;             // the runner's operations and the record its state step puts
  std::optional<net::Net> net;  // absent in the offline run
  // A line the process writes under the heap-ceiling text when V8 ends the process itself
  // (see fatal_end.h), such as the runner's kept folder; none when empty.
  std::string fatal_note = {};
};

inline constexpr std::size_t kHeapCeilingBytes = std::size_t{1} << 30;
inline constexpr std::size_t kHeapGraceBytes = std::size_t{64} << 20;

// Knobs the tests turn; a run from a runner always takes the defaults.
struct RuntimeOptions {
  std::size_t heap_max_bytes = kHeapCeilingBytes;
  std::optional<std::string_view> platform_script;  // else the embedded one
  std::optional<std::string_view> net_script;       // else the embedded one
};

// Builds the runtime on the calling thread, runs the platform and network scripts, then the
// bundle as the main module, drives the event loop until nothing is left to do, and drops
// everything. Answers nothing on success or one error text beginning "helper: ".
// Thread rule: any thread; everything of the run stays on it. Never ends the process.
[[nodiscard]] Result<void> run_helper_script(ScriptRun run, const RuntimeOptions& options = {});

// The embedded classic scripts, compiled in at build time.
[[nodiscard]] std::string_view platform_script() noexcept;
[[nodiscard]] std::string_view net_script() noexcept;

}  // namespace tg::helper
