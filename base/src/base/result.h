#pragma once

// Failures as values: every seam answers a value or one of the system's error texts.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tg {

// An error text, as the page or the console will see it.
struct Error {
  std::string text;
};

// A value or an error. `E` is `Error` for texts (then `error()` answers the text itself); a layer
// with richer failures (the mirror's file-system codes) names its own type.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const& requires std::is_same_v<E, Error> {
    return std::get<1>(state_).text;
  }
  std::string&& error() && requires std::is_same_v<E, Error> {
    return std::move(std::get<1>(state_).text);
  }
  const E& error() const& requires(!std::is_same_v<E, Error>) { return std::get<1>(state_); }
  E&& error() && requires(!std::is_same_v<E, Error>) { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }

  const std::string& error() const& requires std::is_same_v<E, Error> { return error_.text; }
  const E& error() const& requires(!std::is_same_v<E, Error>) { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace tg
