#pragma once

// Serving one rung request on a fast-road worker: the slot's capacity bounds what the
// exchange hands back, the rest is held for `page` requests, and the page receives the frame
// followed by the answer's bytes in one body.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "transport/mod/answer.h"
#include "transport/mod/method.h"
#include "transport/mod/serve.h"

namespace tg::transport::host {

// Slots 0 and 1 take a whole page (a filesRead of 8 MiB, with room for a 12 MiB request in
// slot 0); the four small ones take everyday requests.
inline constexpr std::array<std::size_t, 6> kSlotCaps = {12'582'912, 8'388'608, 262'144,
                                                         262'144,    262'144,   262'144};

// A response body in memory of its own, handed over whole: it starts `offset` bytes into
// `block`, so that the frame can go in front of an answer that was written first.
struct ResponseBody {
  ByteBuffer block;
  std::size_t offset = 0;
  [[nodiscard]] Bytes view() const { return block.view().subspan(offset); }
};

struct RingOutcome {
  std::string frame;  // the ReplyFrame or ErrorFrame
  bool failed = false;
  ResponseBody body;  // the frame, then the answer bytes placed in the slot
};

inline constexpr const char* kFailedInShell = "the call failed in the shell";

// Serves one request for `generation`. An answer longer than the slot is held whole under
// (generation, request id) before the frame is made; a slot of a page or more carries its
// first page, a smaller one none.
// Thread rule: a fast-road worker.
[[nodiscard]] RingOutcome serve_ring(TransportApp& app, std::uint32_t generation,
                                     std::size_t capacity, std::uint32_t request_id,
                                     TransportMethod method, Bytes request) noexcept;

// A request served into a shared slot: the answer's first bytes lie in the slot, the rest is
// held, as for the carrier; `error` is set when the request failed.
struct SlotOutcome {
  std::optional<std::string> error;
  std::uint64_t len = 0;
  std::uint64_t total = 0;
};

// Serves one request whose bytes were copied out of the slot, writing the answer straight into
// the slot's `capacity` bytes at `slot`.
// Thread rule: a fast-road worker that owns the slot until the answer is posted.
[[nodiscard]] SlotOutcome serve_into_slot(TransportApp& app, std::uint32_t generation,
                                          std::uint8_t* slot, std::size_t capacity,
                                          std::uint32_t request_id, TransportMethod method,
                                          Bytes request) noexcept;

}  // namespace tg::transport::host
