// The single-instance socket's message, as any local process of the user may send it: read as
// the running instance reads a hand-over. A message read whole is written again by the sender's
// own writer byte for byte, and a length it announces past the limits is refused before it is
// allocated.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/hand_over.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tg::shell;
  std::size_t at = 0;
  const auto take = [&](void* into, std::size_t wanted) {
    if (size - at < wanted) return false;
    std::memcpy(into, data + at, wanted);
    at += wanted;
    return true;
  };
  SecondStart start;
  const std::string refused = read_hand_over(take, start);
  if (!refused.empty()) {
    if (refused != "incomplete" && refused != kHandOverLimitText) std::abort();
    return 0;
  }
  std::size_t bytes = start.cwd.size();
  for (const std::string& arg : start.args) bytes += arg.size();
  if (!hand_over_fits(start.args.size(), bytes)) std::abort();
  // Arguments with a NUL cannot come from a command line; the rest round-trips.
  std::vector<char*> args;
  for (std::string& arg : start.args) {
    if (arg.find('\0') != std::string::npos) return 0;
    args.push_back(arg.data());
  }
  const std::string again = hand_over_message(args, start.cwd);
  if (again != std::string_view(reinterpret_cast<const char*>(data), at)) std::abort();
  return 0;
}
