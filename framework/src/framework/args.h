#pragma once

// Reads a command's arguments from its invoke body, by exact key, with the framework's
// argument texts:
//   a raw byte body:  "command {} expected a value for key {} but the IPC call used a bytes
//   payload" a missing key:    "command {} missing required key {}" a wrong type:     "invalid args
//   `{}` for command `{}`: {}" (key, command, the mismatch)
// A missing key or null gives none for an optional argument. A body that is JSON but not an
// object holds no keys.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/invoke.h"
#include "base/result.h"

namespace tg::fw {

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// How the reader names a JSON value it did not expect: "string \"abc\"", "integer `5`".
std::string describe_found(const nlohmann::json& value);
std::string type_mismatch(const nlohmann::json& found, std::string_view expected);

// One JSON value as T, or the description of the mismatch.
template <class T>
Result<T> decode(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return Error{type_mismatch(value, "a string")};
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return Error{type_mismatch(value, "a boolean")};
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) return Error{type_mismatch(value, "a number")};
    return value.get<double>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
      if (value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
      return Error{"invalid value: " + describe_found(value) + ", expected an unsigned integer"};
    }
    return Error{type_mismatch(value, "an unsigned integer")};
  } else if constexpr (is_optional<T>::value) {
    if (value.is_null()) return T{};
    auto inner = decode<typename T::value_type>(value);
    if (!inner) return Error{std::move(inner).error()};
    return T{std::move(inner).value()};
  } else if constexpr (is_vector<T>::value) {
    if (!value.is_array()) return Error{type_mismatch(value, "a sequence")};
    T out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto item = decode<typename T::value_type>(element);
      if (!item) return Error{std::move(item).error()};
      out.push_back(std::move(item).value());
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no reader for this argument type");
  }
}

}  // namespace detail

class ArgReader {
 public:
  ArgReader(std::string_view command, const InvokeBody& body) : command_(command), body_(body) {}

  // T: std::string, bool, double, std::uint64_t, nlohmann::json, std::vector<T>, or
  // std::optional<T> for an argument that may be missing or null.
  template <class T>
  [[nodiscard]] Result<T> get(std::string_view key) const {
    const auto* json = std::get_if<nlohmann::json>(&body_);
    if (!json) return Error{bytes_payload_text(key)};
    const nlohmann::json* value = nullptr;
    if (json->is_object()) {
      if (auto it = json->find(key); it != json->end()) value = &*it;
    }
    if (!value) {
      if constexpr (detail::is_optional<T>::value) return T{};
      return Error{missing_key_text(key)};
    }
    auto decoded = detail::decode<T>(*value);
    if (!decoded) return Error{invalid_args_text(key, decoded.error())};
    return decoded;
  }

  [[nodiscard]] std::string bytes_payload_text(std::string_view key) const;
  [[nodiscard]] std::string missing_key_text(std::string_view key) const;
  [[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view why) const;

 private:
  std::string command_;
  const InvokeBody& body_;
};

}  // namespace tg::fw
