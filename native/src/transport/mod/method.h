#pragma once

// The binary requests' methods and their wire codes. Both roads turn a wire code into a
// TransportMethod before the dispatcher runs; an unknown code never reaches it.

#include <cstdint>
#include <optional>

namespace tg::transport {

enum class TransportMethod : std::uint8_t {
  ping,
  page,
  filesWrite,
  filesCommit,
  filesAbort,
  filesRead,
  mirrorScan,
  mirrorExecute,
};

// The source of requests that came over the invoke road; fast-road sources are
// generations, which start at 1 and never reach this value in a process's life.
inline constexpr std::uint32_t kInvokeSource = 0xFFFFFFFF;

// The size of one page of a long answer, and the cap on what one filesRead asks.
inline constexpr std::uint64_t kPageSize = 8'388'608;

[[nodiscard]] std::optional<TransportMethod> method_from_code(std::uint64_t code) noexcept;
[[nodiscard]] std::uint32_t method_code(TransportMethod method) noexcept;

}  // namespace tg::transport
