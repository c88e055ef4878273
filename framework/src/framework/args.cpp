/*
 * Builds the refusal texts for ArgReader::get. A byte body or an absent key is refused before
 * decoding; a failed decode reports its mismatch through type_mismatch and describe_found, and get
 * wraps that with the key and command.
 */
#include "framework/args.h"

namespace tg::fw {
namespace detail {

std::string describe_found(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::string:
      // The dump adds the quotes and escapes; replace mode substitutes invalid UTF-8, which would
      // otherwise make dump throw.
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::array:
      return "a sequence";
    case nlohmann::json::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

std::string type_mismatch(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

}  // namespace detail

std::string ArgReader::bytes_payload_text(std::string_view key) const {
  return "command " + command_ + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

std::string ArgReader::missing_key_text(std::string_view key) const {
  return "command " + command_ + " missing required key " + std::string(key);
}

// With key "id", command "open" and 5 where a string belongs: "invalid args `id` for command
// `open`: invalid type: integer `5`, expected a string".
std::string ArgReader::invalid_args_text(std::string_view key, std::string_view why) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(why);
}

}  // namespace tg::fw
