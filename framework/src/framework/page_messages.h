#pragma once

// Messages that the framework's web-process extension sends on behalf of an app page, and
// their answers. A message carries a name, a list of numbers and one text; an answer the same,
// plus descriptors handed over to the page's process (shared memory).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tg::fw {

struct PageMessage {
  std::string window_label;  // of the web view whose process sent it
  std::uint64_t webview_id = 0;
  // True when that web view shows an app page now. The extension only speaks for a main frame
  // of the app's origin, but a web process is not to be believed on its own word: whoever
  // answers checks its own token as well.
  bool trusted = false;
  std::string name;
  std::vector<std::uint64_t> numbers;
  std::string text;
};

struct PageMessageAnswer {
  std::vector<std::uint64_t> numbers;
  std::string text;
  // Descriptors to hand over; the framework sends copies and the caller keeps these.
  std::vector<int> fds;
};

// Answers one message once, from any thread (descriptors are copied at once). Dropped
// unanswered, it answers with no numbers and the text "no answer".
class PageMessageResponder {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void deliver(PageMessageAnswer answer) = 0;  // UI thread
  };
  explicit PageMessageResponder(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  PageMessageResponder(PageMessageResponder&&) noexcept = default;
  PageMessageResponder& operator=(PageMessageResponder&&) noexcept = delete;
  PageMessageResponder(const PageMessageResponder&) = delete;
  ~PageMessageResponder();
  void respond(PageMessageAnswer answer);

 private:
  std::shared_ptr<Sink> sink_;
};

// Called on the UI thread; may hand the responder to any thread.
using PageMessageHandler = std::function<void(PageMessage, PageMessageResponder)>;

}  // namespace tg::fw
