#pragma once

// A web page on a loopback port of its own, for tests that need somewhere real to send the
// program's web view: it answers every request with a small HTML page and counts requests.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace tg::gui {

class LoopbackPage {
 public:
  LoopbackPage();  // listens on 127.0.0.1 at a free port
  ~LoopbackPage();
  LoopbackPage(const LoopbackPage&) = delete;
  LoopbackPage& operator=(const LoopbackPage&) = delete;

  // "http://127.0.0.1:<port>/"
  [[nodiscard]] std::string address() const;
  [[nodiscard]] int requests() const { return requests_.load(); }

 private:
  void serve();

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tg::gui
