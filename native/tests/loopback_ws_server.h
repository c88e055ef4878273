#pragma once

// A small WebSocket server on a loopback port for the socket tests and benchmarks: TLS (or
// plain), each connection on its own thread, the handshake answered by hand and every frame
// read and written raw, so that a test can send what no well-behaved library would (a frame
// header announcing 2^63 bytes, a close without a code) and see exactly what the client sent.
// The same server answers plain HTTP requests when given an HTTP handler.

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tg::testing {

namespace ws_opcode {
inline constexpr int cont = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10;
}

struct WsFrame {
  bool fin = true;
  int opcode = 0;
  std::string payload;
};

// The server's side of one connection, as a test's script drives it.
class WsPeer {
 public:
  using ReadSome = std::function<std::size_t(char*, std::size_t, boost::system::error_code&)>;
  using WriteAll = std::function<void(const char*, std::size_t, boost::system::error_code&)>;

  WsPeer(ReadSome read, WriteAll write, std::function<void()> drop)
      : read_(std::move(read)), write_(std::move(write)), drop_(std::move(drop)) {}

  std::string head;  // the client's handshake request (or HTTP request), as sent
  std::string target() const {
    return head.substr(head.find(' ') + 1, head.find(" HTTP/") - head.find(' ') - 1);
  }

  // Reads one frame from the client, unmasked; false when the connection ended.
  bool read_frame(WsFrame& frame) {
    if (!need(2)) return false;
    const auto b0 = static_cast<unsigned char>(pending_[0]);
    const auto b1 = static_cast<unsigned char>(pending_[1]);
    frame.fin = (b0 & 0x80) != 0;
    frame.opcode = b0 & 0x0F;
    std::uint64_t length = b1 & 0x7F;
    std::size_t at = 2;
    if (length == 126) {
      if (!need(4)) return false;
      length =
          (static_cast<unsigned char>(pending_[2]) << 8) | static_cast<unsigned char>(pending_[3]);
      at = 4;
    } else if (length == 127) {
      if (!need(10)) return false;
      length = 0;
      for (int i = 0; i < 8; ++i)
        length = (length << 8) | static_cast<unsigned char>(pending_[2 + i]);
      at = 10;
    }
    const bool masked = (b1 & 0x80) != 0;
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked) {
      if (!need(at + 4)) return false;
      std::memcpy(key, pending_.data() + at, 4);
      at += 4;
    }
    if (!need(at + length)) return false;
    frame.payload.assign(pending_, at, length);
    if (masked) {
      for (std::size_t i = 0; i < frame.payload.size(); ++i)
        frame.payload[i] ^= static_cast<char>(key[i % 4]);
    }
    pending_.erase(0, at + length);
    return true;
  }

  // Reads frames until a whole data message or a close; false when the connection ended.
  bool read_message(WsFrame& message) {
    WsFrame frame;
    message = {};
    for (;;) {
      if (!read_frame(frame)) return false;
      if (frame.opcode == ws_opcode::ping) {
        write_frame(ws_opcode::pong, frame.payload);
        continue;
      }
      if (frame.opcode == ws_opcode::pong) continue;
      if (frame.opcode == ws_opcode::close) {
        message = std::move(frame);
        return true;
      }
      if (frame.opcode != ws_opcode::cont) message.opcode = frame.opcode;
      message.payload += frame.payload;
      if (frame.fin) return true;
    }
  }

  // A server frame (never masked) with a payload of the length given, or announcing `length`
  // when `payload` is shorter (the rest never sent).
  static std::string frame_bytes(int opcode, std::string_view payload, bool fin = true,
                                 std::optional<std::uint64_t> length = std::nullopt) {
    const std::uint64_t n = length.value_or(payload.size());
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (n < 126) {
      out += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
      out += static_cast<char>(126);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n & 0xFF);
    } else {
      out += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    out += payload;
    return out;
  }

  bool write_frame(int opcode, std::string_view payload, bool fin = true) {
    return write_raw(frame_bytes(opcode, payload, fin));
  }

  static std::string close_payload(std::uint16_t code, std::string_view reason) {
    std::string out;
    out += static_cast<char>(code >> 8);
    out += static_cast<char>(code & 0xFF);
    out += reason;
    return out;
  }

  bool write_raw(std::string_view bytes) {
    boost::system::error_code ec;
    write_(bytes.data(), bytes.size(), ec);
    return !ec;
  }

  // Ends the connection at once, with no close frame.
  void drop() { drop_(); }

  // Reads one more piece into `pending_`; false when the connection ended.
  bool read_more() {
    char chunk[65536];
    boost::system::error_code ec;
    const std::size_t got = read_(chunk, sizeof chunk, ec);
    if (ec) return false;
    pending_.append(chunk, got);
    return true;
  }

  // Waits until the client ends the connection.
  bool wait_for_end() {
    char chunk[4096];
    for (;;) {
      boost::system::error_code ec;
      read_(chunk, sizeof chunk, ec);
      if (ec) return true;
    }
  }

  // Waits, reading nothing, until the server stops.
  void hold() {
    while (!stopping_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const std::atomic<bool>* stopping_ = nullptr;

  // The bytes left over from the handshake read.
  std::string pending_;

 private:
  bool need(std::size_t n) {
    char chunk[65536];
    while (pending_.size() < n) {
      boost::system::error_code ec;
      const std::size_t got = read_(chunk, sizeof chunk, ec);
      if (ec) return false;
      pending_.append(chunk, got);
    }
    return true;
  }

  ReadSome read_;
  WriteAll write_;
  std::function<void()> drop_;
};

struct WsServerOptions {
  bool tls = true;
  std::string cert;  // certificate chain and key files (TLS)
  std::string key;
  // When set, a handshake request is answered with these bytes instead of the switch.
  std::string refuse;
  // When set, the handshake (or the TLS handshake, with `silent_tls`) is never answered.
  bool silent = false;
  bool silent_tls = false;
  // Answers a request that asks no upgrade (for the benchmarks' HTTP side); without one, such
  // a connection is closed.
  std::function<void(WsPeer&)> http;
};

class LoopbackWsServer {
 public:
  using Script = std::function<void(WsPeer&)>;

  LoopbackWsServer(WsServerOptions options, Script script)
      : options_(std::move(options)),
        tls_(boost::asio::ssl::context::tls_server),
        acceptor_(io_),
        script_(std::move(script)) {
    if (options_.tls) {
      tls_.use_certificate_chain_file(options_.cert);
      tls_.use_private_key_file(options_.key, boost::asio::ssl::context::pem);
    }
    using boost::asio::ip::tcp;
    tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackWsServer() {
    stopping_ = true;
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    acceptor_.close(ec);
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int connections() const { return connections_.load(); }
  [[nodiscard]] std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

  static std::string accept_key(std::string_view key) {
    const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  using Stream = boost::asio::ssl::stream<Socket>;

  void accept_loop() {
    while (!stopping_) {
      Socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      ++connections_;
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
      workers_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(Socket socket) {
    const int fd = socket.native_handle();
    {
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
    }
    std::optional<Stream> stream;  // owns the socket once TLS begins
    try {
      const auto drop = [fd] { ::shutdown(fd, SHUT_RDWR); };
      if (options_.tls && options_.silent_tls) {
        WsPeer idle(
            [&](char* d, std::size_t n, boost::system::error_code& ec) {
              return socket.read_some(boost::asio::buffer(d, n), ec);
            },
            [](const char*, std::size_t, boost::system::error_code&) {}, drop);
        idle.wait_for_end();
      } else {
        if (options_.tls) {
          stream.emplace(std::move(socket), tls_);
          stream->handshake(Stream::server);
        }
        WsPeer peer(
            [&](char* data, std::size_t n, boost::system::error_code& ec) {
              return stream ? stream->read_some(boost::asio::buffer(data, n), ec)
                            : socket.read_some(boost::asio::buffer(data, n), ec);
            },
            [&](const char* data, std::size_t n, boost::system::error_code& ec) {
              if (stream) {
                boost::asio::write(*stream, boost::asio::buffer(data, n), ec);
              } else {
                boost::asio::write(socket, boost::asio::buffer(data, n), ec);
              }
            },
            drop);
        peer.stopping_ = &stopping_;
        converse(peer);
      }
    } catch (const std::exception&) {
    }
    {
      // Out of the list before the descriptor closes, so that its number is never shut twice.
      std::lock_guard lock(mutex_);
      open_.remove(fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    stream.reset();
  }

  void converse(WsPeer& peer) {
    for (;;) {
      if (!read_head(peer)) return;
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(peer.head);
      }
      std::string lowered = peer.head;
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lowered.find("\r\nupgrade: websocket") == std::string::npos) {
        if (!options_.http) return;
        options_.http(peer);
        continue;  // keep-alive: the next request
      }
      if (options_.silent) {
        peer.wait_for_end();
        return;
      }
      if (!options_.refuse.empty()) {
        peer.write_raw(options_.refuse);
        return;
      }
      const auto at = lowered.find("\r\nsec-websocket-key:");
      std::string key = peer.head.substr(at + 20, peer.head.find("\r\n", at + 2) - at - 20);
      while (!key.empty() && key.front() == ' ') key.erase(0, 1);
      peer.write_raw(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          accept_key(key) + "\r\n\r\n");
      script_(peer);
      return;
    }
  }

  // Reads one request head (and, for HTTP, nothing of a body: the benchmarks send none).
  static bool read_head(WsPeer& peer) {
    std::size_t end;
    while ((end = peer.pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!peer.read_more()) return false;
    }
    peer.head = peer.pending_.substr(0, end + 4);
    peer.pending_.erase(0, end + 4);
    return true;
  }

  WsServerOptions options_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Script script_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accepting_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::list<int> open_;
  std::vector<std::string> heads_;
};

}  // namespace tg::testing
