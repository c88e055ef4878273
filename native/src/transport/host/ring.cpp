/*
 * Runs a request through `serve_request` and places its answer, either behind a frame in a block
 * of its own (`serve_ring`) or straight in shared memory (`serve_into_slot`). Page and file reads
 * write directly to their destination, while other methods fill a growable buffer first. An answer
 * over the capacity goes through `spill`, which hands it to the held replies under its generation
 * and request id. The two public functions turn exceptions into failed outcomes.
 */
#include "transport/host/ring.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "transport/host/frames.h"

namespace tg::transport::host {
namespace {

// The body holds the error frame alone, so its offset stays 0.
RingOutcome failure(std::uint32_t generation, std::uint32_t request_id, std::string_view text) {
  RingOutcome outcome{error_frame(generation, request_id, text), true, {}};
  outcome.body.block.append(
      {reinterpret_cast<const std::uint8_t*>(outcome.frame.data()), outcome.frame.size()});
  return outcome;
}

// The whole answer did not fit the slot: hold it, and hand back its first page only when the
// slot can carry a page.
std::size_t spill(HeldReplies& replies, std::uint32_t generation, std::uint32_t request_id,
                  std::size_t capacity, ByteBuffer answer, std::uint8_t* slot) {
  std::size_t len = 0;
  if (capacity >= kPageSize) {
    len = static_cast<std::size_t>(std::min<std::uint64_t>(answer.size(), kPageSize));
    // Copy before the answer is moved away below. In a slot smaller than a page nothing is copied:
    // a 300,000-byte answer to a 262,144-byte slot reports len 0 and total 300,000.
    std::memcpy(slot, answer.data(), len);
  }
  replies.hold(generation, request_id, std::move(answer));
  return len;
}

// Lays out the block as `kFrameRoom` spare bytes and then the answer. The frame needs the final
// len and total, so it is written last, into the end of the spare room.
RingOutcome serve(TransportApp& app, std::uint32_t generation, std::size_t capacity,
                  std::uint32_t request_id, TransportMethod method, Bytes request) {
  RingOutcome outcome;
  ByteBuffer& block = outcome.body.block;
  std::uint64_t total = 0;
  std::size_t len = 0;
  if (method == TransportMethod::page || method == TransportMethod::filesRead) {
    // Written straight where the page will read it: a file's bytes are copied once.
    block.reserve(kFrameRoom + capacity);
    // `slot` points into the block, so the block must not grow again while the writer or `spill`
    // uses it.
    std::uint8_t* slot = block.extend(kFrameRoom + capacity) + kFrameRoom;
    SlotWriter writer(slot, capacity);
    auto served = serve_request(app, generation, method, request, writer);
    if (!served) return failure(generation, request_id, served.error());
    if (!writer.spilled()) {
      total = len = writer.written();
    } else {
      // Read the size before the next statement moves the buffer out.
      total = writer.spill().size();
      len = spill(app.held_replies(), generation, request_id, capacity, std::move(writer.spill()),
                  slot);
    }
  } else {
    GrowableAnswer answer;
    auto served = serve_request(app, generation, method, request, answer);
    if (!served) return failure(generation, request_id, served.error());
    total = answer.buffer().size();
    const std::size_t placed =
        static_cast<std::size_t>(std::min<std::uint64_t>(total, std::min(capacity, kPageSize)));
    // Reserves for all the growth below: `slot` is taken before the block is extended, and a
    // reallocation would leave it dangling when `spill` writes there.
    block.reserve(kFrameRoom + (total <= capacity ? total : placed));
    std::uint8_t* slot = block.extend(kFrameRoom) + kFrameRoom;
    if (total <= capacity) {
      block.append(answer.buffer().view());
      len = total;
    } else {
      (void)block.extend(capacity >= kPageSize ? placed : 0);
      len = spill(app.held_replies(), generation, request_id, capacity, std::move(answer.buffer()),
                  slot);
    }
  }
  // Cuts off what was extended but not filled; with len 0 only the frame's room remains.
  block.truncate(kFrameRoom + len);
  outcome.frame = reply_frame(generation, request_id, len, total);
  // The frame ends exactly where the answer begins. A 50-character frame gives offset 78 and fills
  // bytes 78 to 127, with the answer from 128.
  outcome.body.offset = kFrameRoom - outcome.frame.size();
  std::memcpy(block.data() + outcome.body.offset, outcome.frame.data(), outcome.frame.size());
  return outcome;
}

// Places answers by the same rules as `serve`, but makes no frame: len and total go back as
// numbers.
SlotOutcome serve_slot(TransportApp& app, std::uint32_t generation, std::uint8_t* slot,
                       std::size_t capacity, std::uint32_t request_id, TransportMethod method,
                       Bytes request) {
  SlotOutcome outcome;
  if (method == TransportMethod::page || method == TransportMethod::filesRead) {
    SlotWriter writer(slot, capacity);
    auto served = serve_request(app, generation, method, request, writer);
    if (!served) return {served.error()};
    if (!writer.spilled()) {
      outcome.total = outcome.len = writer.written();
    } else {
      outcome.total = writer.spill().size();
      outcome.len = spill(app.held_replies(), generation, request_id, capacity,
                          std::move(writer.spill()), slot);
    }
    return outcome;
  }
  GrowableAnswer answer;
  auto served = serve_request(app, generation, method, request, answer);
  if (!served) return {served.error()};
  outcome.total = answer.buffer().size();
  if (outcome.total <= capacity) {
    // An empty answer may have no memory behind it, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (outcome.total) std::memcpy(slot, answer.buffer().data(), outcome.total);
    outcome.len = outcome.total;
  } else {
    outcome.len = spill(app.held_replies(), generation, request_id, capacity,
                        std::move(answer.buffer()), slot);
  }
  return outcome;
}

}  // namespace

SlotOutcome serve_into_slot(TransportApp& app, std::uint32_t generation, std::uint8_t* slot,
                            std::size_t capacity, std::uint32_t request_id, TransportMethod method,
                            Bytes request) noexcept {
  // An exception leaving a noexcept function would end the program, so it becomes an error text.
  try {
    return serve_slot(app, generation, slot, capacity, request_id, method, request);
  } catch (...) {
    return {std::string(kFailedInShell)};
  }
}

RingOutcome serve_ring(TransportApp& app, std::uint32_t generation, std::size_t capacity,
                       std::uint32_t request_id, TransportMethod method, Bytes request) noexcept {
  try {
    return serve(app, generation, capacity, request_id, method, request);
  } catch (...) {
    try {
      return failure(generation, request_id, kFailedInShell);
    } catch (...) {
      // Even the error frame could not be built, for example for want of memory. The empty frame
      // makes `post_frame` count the outcome as dropped and send nothing.
      return RingOutcome{{}, true, {}};
    }
  }
}

}  // namespace tg::transport::host
