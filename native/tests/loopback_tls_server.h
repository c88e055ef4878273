#pragma once

// A small HTTPS server on a loopback port for the network tests: each connection on its own
// thread, requests read whole (head and Content-Length body), answers made by the test's
// handler as raw bytes, with what to do afterwards. It counts connections, so that a test can
// say a refused request never reached it.

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tg::testing {

struct SeenRequest {
  std::string head;  // request line and headers, as sent
  std::string body;
};

struct Reply {
  std::string bytes;                     // written as they are
  bool close = false;                    // close the connection after writing
  std::chrono::milliseconds stall{0};    // wait this long after writing, then close
  std::chrono::milliseconds dribble{0};  // write one byte at a time, this long apart
};

class LoopbackTlsServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  LoopbackTlsServer(const std::string& cert_file, const std::string& key_file, Handler handler)
      : tls_(boost::asio::ssl::context::tls_server), acceptor_(io_), handler_(std::move(handler)) {
    tls_.use_certificate_chain_file(cert_file);
    tls_.use_private_key_file(key_file, boost::asio::ssl::context::pem);
    using boost::asio::ip::tcp;
    tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackTlsServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
    boost::system::error_code ec;
    // Wakes the blocking accept; closing alone does not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    acceptor_.close(ec);
    {
      std::lock_guard lock(mutex_);
      for (auto* socket : open_)
        socket->lowest_layer().shutdown(boost::asio::socket_base::shutdown_both, ec);
    }
    for (auto& worker : workers_) worker.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int connections() const { return connections_.load(); }
  [[nodiscard]] std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  void accept_loop() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      ++connections_;
      workers_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    Stream stream(std::move(socket), tls_);
    {
      std::lock_guard lock(mutex_);
      open_.push_back(&stream);
    }
    try {
      stream.handshake(Stream::server);
      std::string pending;
      while (!stopping_) {
        SeenRequest request;
        if (!read_request(stream, pending, request)) break;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        Reply reply = handler_(request);
        if (reply.dribble.count() > 0) {
          for (std::size_t i = 0; i < reply.bytes.size() && !stopping_; ++i) {
            boost::asio::write(stream, boost::asio::buffer(&reply.bytes[i], 1));
            std::this_thread::sleep_for(reply.dribble);
          }
        } else {
          boost::asio::write(stream, boost::asio::buffer(reply.bytes));
        }
        if (reply.stall.count() > 0) {
          // Ended early when the server goes, so a test may stall far past any limit it checks.
          std::unique_lock lock(mutex_);
          stopped_.wait_for(lock, reply.stall, [this] { return stopping_.load(); });
        }
        if (reply.close || reply.stall.count() > 0) break;
      }
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mutex_);
    open_.remove(&stream);
    boost::system::error_code ec;
    stream.lowest_layer().close(ec);
  }

  static bool read_request(Stream& stream, std::string& pending, SeenRequest& out) {
    char chunk[16384];
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      boost::system::error_code ec;
      std::size_t n = stream.read_some(boost::asio::buffer(chunk), ec);
      if (ec) return false;
      pending.append(chunk, n);
    }
    out.head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    std::size_t length = 0;
    std::string lowered = out.head;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lowered.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(lowered.substr(at + 17));
    }
    while (pending.size() < length) {
      boost::system::error_code ec;
      std::size_t n = stream.read_some(boost::asio::buffer(chunk), ec);
      if (ec) return false;
      pending.append(chunk, n);
    }
    out.body = pending.substr(0, length);
    pending.erase(0, length);
    return true;
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accepting_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::list<Stream*> open_;
  std::vector<SeenRequest> requests_;
};

// An answer with a body and the given status line and headers.
inline std::string http_answer(int status, const std::string& body,
                               const std::string& headers = "Content-Type: application/json\r\n") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace tg::testing
