#pragma once

// What a second start hands to the running instance, the same in both single-instance modes:
// its argument list (the program path first) and its working folder, within one set of limits
// that the second start checks before it sends and the running instance checks again as it
// reads. A start that the running instance does not take ends with one of the texts below and
// never runs as a second instance.

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tg::shell {

// The most one hand-over may carry: arguments, and bytes of arguments and working folder.
inline constexpr std::size_t kHandOverMaxArgs = 4096;
inline constexpr std::size_t kHandOverMaxBytes = 1u << 20;
// How long a second start waits for the running instance, which may still be building its
// windows, to take its arguments.
inline constexpr std::chrono::milliseconds kHandOverWait{25000};
// How long the running instance reads one hand-over: a peer that sends more slowly is dropped.
inline constexpr std::chrono::milliseconds kHandOverReadWait{5000};

// Why a start over the limits is refused, in both modes.
inline constexpr std::string_view kHandOverLimitText =
    "a start hands over at most 4096 arguments of 1 MiB in all";

// True when `count` arguments of `bytes` bytes in all (working folder included) fit.
[[nodiscard]] constexpr bool hand_over_fits(std::size_t count, std::size_t bytes) noexcept {
  return count <= kHandOverMaxArgs && bytes <= kHandOverMaxBytes;
}

// Checks a start's own argument list and working folder against the limits, before sending.
[[nodiscard]] inline Result<void> check_hand_over(std::span<char* const> args,
                                                  std::string_view cwd) {
  std::size_t bytes = cwd.size();
  for (const char* arg : args) bytes += std::char_traits<char>::length(arg);
  if (hand_over_fits(args.size(), bytes)) return {};
  return Error{"TesselGrove is already running and did not take this start: " +
               std::string(kHandOverLimitText) + ", and this one has " +
               std::to_string(args.size()) + " arguments of " + std::to_string(bytes) +
               " bytes. Start it again with fewer arguments."};
}

// The running instance refused the hand-over; `reason` is its own text.
[[nodiscard]] inline std::string hand_over_refused(std::string_view reason) {
  return "TesselGrove is already running and refused this start: " + std::string(reason) + ".";
}

// The running instance did not answer within the wait.
[[nodiscard]] inline std::string hand_over_unanswered(std::chrono::milliseconds waited) {
  return "TesselGrove is already running but did not answer within " +
         std::to_string((waited.count() + 999) / 1000) +
         " seconds, so this start ends rather than run a second instance. If the running "
         "instance is stuck, end it and start again.";
}

}  // namespace tg::shell
