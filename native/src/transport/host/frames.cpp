/*
 * Builds the frames by joining strings, since their numbers need no escaping; only an error's text
 * goes through the JSON library.
 */
#include "transport/host/frames.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace tg::transport::host {
namespace {

constexpr std::string_view kHead = R"({"t":"tg-transport","g":)";

}  // namespace

std::string slot_notice(std::uint32_t generation, std::size_t slot, std::size_t capacity) {
  return std::string(kHead) + std::to_string(generation) + ",\"slot\":" + std::to_string(slot) +
         ",\"cap\":" + std::to_string(capacity) + "}";
}

// The longest case is 106 characters: 46 fixed ones, two 10-digit and two 20-digit numbers. It
// must stay within `kFrameRoom`, 128.
std::string reply_frame(std::uint32_t generation, std::uint32_t request_id, std::uint64_t len,
                        std::uint64_t total) {
  return std::string(kHead) + std::to_string(generation) + ",\"r\":" + std::to_string(request_id) +
         ",\"len\":" + std::to_string(len) + ",\"total\":" + std::to_string(total) + "}";
}

std::string error_frame(std::uint32_t generation, std::uint32_t request_id,
                        std::string_view error) {
  // Checked first because `dump()` throws on text that is not valid UTF-8.
  const std::string text =
      is_valid_utf8(error) ? nlohmann::json(std::string(error)).dump() : "\"failed\"";
  return std::string(kHead) + std::to_string(generation) + ",\"r\":" + std::to_string(request_id) +
         ",\"err\":" + text + "}";
}

}  // namespace tg::transport::host
