#pragma once

// What a second start hands to the running instance, the same in both single-instance modes:
// its argument list (the program path first) and its working folder, within one set of limits
// that the second start checks before it sends and the running instance checks again as it
// reads. A start that the running instance does not take ends with one of the texts below and
// never runs as a second instance.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "app/single_instance.h"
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

// The socket mode's message: the argument count, then each argument and the working folder as
// a 32-bit length (this machine's byte order: both ends are this program here) and its bytes.
// The start has passed `check_hand_over`.
[[nodiscard]] inline std::string hand_over_message(std::span<char* const> args,
                                                   std::string_view cwd) {
  std::string out;
  const auto put = [&out](std::string_view text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out += text;
  };
  const auto count = static_cast<std::uint32_t>(args.size());
  out.append(reinterpret_cast<const char*>(&count), sizeof count);
  for (const char* arg : args) put(arg);
  put(cwd);
  return out;
}

// Reads a message of the socket mode into `start`. `take(into, size)` fills exactly `size`
// bytes or answers false (the peer stalled or went away: "incomplete"). The limits are checked
// before anything is kept, so a length the peer made up is never allocated. Answers the reason
// of a refusal, empty when the start was read whole.
template <typename Take>
[[nodiscard]] std::string read_hand_over(Take&& take, SecondStart& start) {
  std::uint32_t count = 0;
  if (!take(&count, sizeof count)) return "incomplete";
  if (!hand_over_fits(count, 0)) return std::string(kHandOverLimitText);
  std::size_t total = 0;
  for (std::uint32_t i = 0; i <= count; ++i) {
    std::uint32_t size = 0;
    if (!take(&size, sizeof size)) return "incomplete";
    total += size;
    if (!hand_over_fits(count, total)) return std::string(kHandOverLimitText);
    std::string text(size, '\0');
    if (!take(text.data(), size)) return "incomplete";
    if (i < count) {
      start.args.push_back(std::move(text));
    } else {
      start.cwd = std::move(text);
    }
  }
  return {};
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
