/*
 * Serves one fixed HTML page from a thread of its own, one client at a time. The constructor binds
 * and listens before it starts the thread, so clients can connect as soon as the object exists.
 * The destructor raises a flag that the loop checks between polls, joins the thread and only then
 * closes the listener.
 */
#include "gui/loopback_page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tg::gui {

LoopbackPage::LoopbackPage() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, so the system picks a free one and getsockname reads it back.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no loopback listener");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackPage::~LoopbackPage() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string LoopbackPage::address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void LoopbackPage::serve() {
  // Content-Length must match the body: 15 characters of doctype and 16 of paragraph make 31.
  static constexpr char kAnswer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 31\r\nConnection: "
      "close\r\n\r\n"
      "<!doctype html><p>elsewhere</p>";
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    // The 100 ms limit bounds how long an idle loop takes to notice stopping_.
    if (::poll(&ready, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Read the request's head (a bounded wait), then answer and close.
    char buffer[4096];
    pollfd readable{client, POLLIN, 0};
    // A client that sends nothing within two seconds is closed without an answer and not counted.
    if (::poll(&readable, 1, 2000) > 0 && ::read(client, buffer, sizeof buffer) > 0) {
      ++requests_;
      (void)!::write(client, kAnswer, sizeof kAnswer - 1);
    }
    ::close(client);
  }
}

}  // namespace tg::gui
