#include "framework/invoke.h"

#include "framework/main_thread.h"

namespace tg::fw {

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    if (sink_) answer(Error{"the command ended without an answer"});
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Resolver::~Resolver() {
  if (sink_) answer(Error{"the command ended without an answer"});
}

void Resolver::answer(Result<Reply> answer) {
  if (!sink_) return;
  if (on_main_thread()) {
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink->deliver(std::move(answer));
    return;
  }
  // The sink moves into the task, so its last reference always drops on the UI thread,
  // where the web view objects it holds may be released.
  post_to_main_thread([sink = std::move(sink_), answer = std::move(answer)]() mutable {
    sink->deliver(std::move(answer));
  });
  sink_ = nullptr;
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace tg::fw
