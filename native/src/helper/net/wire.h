#pragma once

// API answers of the engine's compressed wire ("application/x-tg-wire": raw DEFLATE that
// starts from the engine's preset dictionary) and the session an API answer carries, taken
// out before any script sees the answer, compressed or not.
//
// Pure; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "helper/net/gates.h"

namespace tg::net {

inline constexpr std::string_view kWireContentType = "application/x-tg-wire";

// The wire dictionary's bytes, made at build time from the engine's own wire module.
[[nodiscard]] std::string_view wire_dictionary() noexcept;

// Whether a content type names the wire encoding: any case, parameters after ";" ignored.
[[nodiscard]] bool is_wire_type(std::string_view content_type);

enum class InflateFault { tooLarge, broken };
struct InflateFailure {
  InflateFault fault;
  std::string detail;  // what the inflater said, for a broken stream
};

// The inflated bytes of a wire body, at most `bound` of them (exactly `bound` passes). Bytes
// after the end of the compressed stream make it broken.
[[nodiscard]] std::variant<std::string, InflateFailure> inflate_wire(
    std::span<const std::uint8_t> compressed, std::size_t bound);

// Takes the session out of an API answer in place. A wire answer is inflated first, under
// `bound`; when it carried a session the script gets the rewritten JSON with the content type
// "application/json", else the compressed bytes pass unchanged. Any other answer carrying a
// session gets the rewritten JSON in place of its body (or an empty, untyped body when it is
// withheld). The bytes that held the session are overwritten before they are let go. Fails
// with "fetch: the answer is larger than 64 MiB", or "fetch failed reading the answer: …" for
// a wire body that does not inflate and for an answer with a content encoding, which the scan
// could not read.
[[nodiscard]] Result<std::optional<TakenSession>> take_answer_session(
    HeaderList& headers, std::vector<std::uint8_t>& body, std::size_t bound);

// Overwrites the bytes before they are let go.
void cleanse(std::vector<std::uint8_t>& secret) noexcept;

}  // namespace tg::net
