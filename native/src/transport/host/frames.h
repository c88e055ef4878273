#pragma once

// The fast road's frames: one-line JSON texts with no blanks, "t" always "tg-transport".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tg::transport::host {

// `{"t":"tg-transport","g":G,"slot":S,"cap":C}`, one per slot, as `init` hands them out.
[[nodiscard]] std::string slot_notice(std::uint32_t generation, std::size_t slot,
                                      std::size_t capacity);
// `{"t":"tg-transport","g":G,"r":R,"len":L,"total":T}` for an answer of T bytes, L of them
// following the frame.
[[nodiscard]] std::string reply_frame(std::uint32_t generation, std::uint32_t request_id,
                                      std::uint64_t len, std::uint64_t total);
// `{"t":"tg-transport","g":G,"r":R,"err":E}` with the text as a JSON string, or "failed" when
// the text cannot be one.
[[nodiscard]] std::string error_frame(std::uint32_t generation, std::uint32_t request_id,
                                      std::string_view error);

// The longest reply frame there can be: room kept in front of an answer so that the frame can
// be put before it without moving the answer.
inline constexpr std::size_t kFrameRoom = 128;

}  // namespace tg::transport::host
