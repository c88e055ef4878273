#pragma once

// A loopback HTTP server for the benchmark's reference: "GET /<n>" answers n bytes (at most
// 64 MiB) from memory made once, "GET /page" the reference page; each connection on a thread
// of its own (the browser opens connections it leaves idle).
// An app page cannot fetch from it (its scheme is secure, this is plain HTTP), so the
// reference page runs in a bare web view of its own that loads the page from here.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tg::transport::testing {

class LoopbackBytes {
 public:
  explicit LoopbackBytes(std::string page) : block_(64u << 20, 0x5a), page_(std::move(page)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();  // lives as long as the benchmark's process
  }

  [[nodiscard]] std::string address() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread([this, client] { answer(client); }).detach();
    }
  }

  void answer(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t slash = request.find('/');
    const bool page = slash != std::string::npos && request.compare(slash + 1, 4, "page") == 0;
    std::size_t size = 0;
    if (page) {
      size = page_.size();
    } else if (slash != std::string::npos) {
      size = std::min<std::size_t>(std::strtoull(&request[slash + 1], nullptr, 10), block_.size());
    }
    const auto* bytes = page ? reinterpret_cast<const std::uint8_t*>(page_.data()) : block_.data();
    const std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                             (page ? "text/html" : "application/octet-stream") +
                             "\r\nConnection: close\r\nContent-Length: " + std::to_string(size) +
                             "\r\n\r\n";
    bool ok = ::write(client, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    for (std::size_t at = 0; ok && at < size;) {
      const ssize_t n = ::write(client, bytes + at, size - at);
      ok = n > 0;
      if (ok) at += static_cast<std::size_t>(n);
    }
    ::close(client);
  }

  std::vector<std::uint8_t> block_;
  std::string page_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tg::transport::testing
