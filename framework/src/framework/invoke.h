#pragma once

// One call of a command from a page: its name, its body (JSON arguments or raw bytes), the
// window whose web view sent it, and the resolver that answers it exactly once.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tg::fw {

class Window;

using Bytes = std::vector<std::uint8_t>;
// The page sent JSON arguments (an object, as a rule) or a raw byte body.
using InvokeBody = std::variant<nlohmann::json, Bytes>;
// A JSON value that reaches a page: its object members keep the order they were put in, since
// records reach the page in a fixed order (a plain nlohmann::json would sort them).
using JsonValue = nlohmann::ordered_json;
// A successful answer: a JSON value, or raw bytes.
class Reply : public std::variant<JsonValue, Bytes> {
 public:
  using std::variant<JsonValue, Bytes>::variant;
  // A plain nlohmann::json has already sorted its members: they reach the page in that order.
  // Build records with JsonValue to keep theirs.
  Reply(const nlohmann::json& value)  // NOLINT: answers convert as the variant's do
      : std::variant<JsonValue, Bytes>(std::in_place_index<0>, value) {}
};

// Where an answer goes: the page's promise. Implemented by the bridge.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Thread rule: UI thread only; called once.
  virtual void deliver(Result<Reply> answer) = 0;
};

// Answers one call exactly once, from any thread; the answer reaches the page through the UI
// thread. A resolver dropped without an answer rejects the call, so no promise is left
// hanging.
class Resolver {
 public:
  explicit Resolver(std::shared_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  Resolver(Resolver&&) noexcept = default;
  Resolver& operator=(Resolver&&) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void resolve(JsonValue value) { answer(Reply(std::move(value))); }
  void resolve_bytes(Bytes bytes) { answer(Reply(std::move(bytes))); }
  void reject(std::string text) { answer(Error{std::move(text)}); }
  // Thread rule: any thread; later calls after the first do nothing.
  void answer(Result<Reply> answer);
  [[nodiscard]] bool answered() const { return sink_ == nullptr; }

 private:
  std::shared_ptr<ReplySink> sink_;
};

struct Invoke {
  std::string command;
  InvokeBody body;
  std::string window_label;  // of the web view that sent the call, never the page's say
  Window* window = nullptr;  // valid on the UI thread during dispatch only
  Resolver resolver;
};

// The framework's answer for a name that no handler takes.
[[nodiscard]] std::string not_found_text(std::string_view command);

}  // namespace tg::fw
