// The WebSocket client over Beast.
//
// Connecting, each phase within its own limit:
//   resolve ─► TCP connect ─► TLS handshake (wss) ─► WebSocket handshake ─► open socket
//   (the first two share the connection phase; cancel at any step answers "abandoned")
//
// An open socket:
//   receives: one read at a time, later receives wait their turn
//   sends and closes: one queue, one write at a time, in the order asked
//   drop: the TCP socket closes at once; what was under way answers as closed
#include "helper/net/ws_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <optional>

#include "helper/net/tls.h"

// Beast's own teardown waits for the peer: the plain one reads until the peer's end of stream,
// the TLS one until its close_notify. A silent peer would hold a failed socket open for ever,
// and a teardown that then failed would replace the error the script should see (a message too
// large would read as a bare end). Ours closes the connection at once: by then the close frame,
// when there is one, has been written. These overloads are more specialised than Beast's, and
// Beast's TLS one (boost/beast/websocket/ssl.hpp) is never included.
namespace tg::net {
void close_tcp(boost::beast::tcp_stream& stream) noexcept;
}

namespace boost::beast {

template <class Handler>
void async_teardown(
    role_type, basic_stream<asio::ip::tcp, asio::any_io_executor, unlimited_rate_policy>& stream,
    Handler&& handler) {
  tg::net::close_tcp(stream);
  asio::post(stream.get_executor(),
             beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

template <class Handler>
void async_teardown(role_type, asio::ssl::stream<tcp_stream>& stream, Handler&& handler) {
  tg::net::close_tcp(stream.next_layer());
  asio::post(stream.get_executor(),
             beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

}  // namespace boost::beast

namespace tg::net {

void close_tcp(boost::beast::tcp_stream& stream) noexcept {
  boost::system::error_code ignored;
  stream.socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
  stream.close();
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using PlainNext = beast::tcp_stream;
using TlsNext = ssl::stream<beast::tcp_stream>;

constexpr std::string_view kClosed = "WebSocket: the socket is closed";
// A close frame's payload is at most 125 bytes: the code's two and the reason's 123.
constexpr std::size_t kReasonBound = 123;

WsEvent end_event(std::uint16_t code = 1006, std::string reason = {}) {
  WsEvent event;
  event.kind = WsEvent::Kind::close;
  event.code = code;
  event.reason = std::move(reason);
  return event;
}

template <typename Next>
class Socket final : public WsSocket, public std::enable_shared_from_this<Socket<Next>> {
 public:
  // No permessage-deflate: the socket offers no extension.
  using Ws = websocket::stream<Next, false>;

  template <typename... Args>
  explicit Socket(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws_); }

  void receive(EventDone done) override {
    receivers_.push_back(std::move(done));
    if (!reading_)
      asio::post(tcp().get_executor(), [self = this->shared_from_this()] { self->read_next(); });
  }

  void send(bool binary, std::string payload, SendDone done) override {
    Out out;
    out.binary = binary;
    out.payload = std::move(payload);
    out.sent = std::move(done);
    outgoing_.push_back(std::move(out));
    if (!writing_)
      asio::post(tcp().get_executor(), [self = this->shared_from_this()] { self->write_next(); });
  }

  void close(std::uint16_t code, std::string reason, std::function<void()> done) override {
    Out out;
    out.close = true;
    out.code = code;
    out.payload = cut_on_character(std::move(reason), kReasonBound);
    out.closed = std::move(done);
    outgoing_.push_back(std::move(out));
    if (!writing_)
      asio::post(tcp().get_executor(), [self = this->shared_from_this()] { self->write_next(); });
  }

  void drop() override {
    if (dropped_) return;
    dropped_ = true;
    close_tcp(tcp());
    // What waits behind nothing under way is answered now; the rest as its operation ends.
    asio::post(tcp().get_executor(), [self = this->shared_from_this()] {
      self->read_next();
      self->write_next();
    });
  }

 private:
  struct Out {
    bool close = false;
    bool binary = false;
    std::string payload;  // the message, or the close frame's reason
    std::uint16_t code = 0;
    SendDone sent;
    std::function<void()> closed;
  };

  // The close the peer sent, when one arrived; else the end of the connection.
  WsEvent peer_close() {
    const auto& reason = ws_.reason();
    if (reason.code == websocket::close_code::none) return end_event();
    return end_event(reason.code, std::string(reason.reason.data(), reason.reason.size()));
  }

  void read_next() {
    if (reading_ || receivers_.empty()) return;
    if (dropped_ || ended_) {
      auto waiting = std::move(receivers_);
      receivers_.clear();
      for (auto& done : waiting) done(dropped_ ? end_event() : peer_close());
      return;
    }
    reading_ = true;
    in_.clear();
    ws_.async_read(in_, [self = this->shared_from_this()](const error_code& ec, std::size_t) {
      self->read_done(ec);
    });
  }

  void read_done(const error_code& ec) {
    reading_ = false;
    WsEvent event;
    if (dropped_) {
      event = end_event();
    } else if (!ec) {
      event.kind = ws_.got_text() ? WsEvent::Kind::text : WsEvent::Kind::binary;
      event.data = beast::buffers_to_string(in_.data());
    } else {
      ended_ = true;
      if (ec == websocket::error::closed) {
        const auto& reason = ws_.reason();
        const std::uint16_t code = reason.code == websocket::close_code::none
                                       ? 1005
                                       : static_cast<std::uint16_t>(reason.code);
        event = end_event(code, std::string(reason.reason.data(), reason.reason.size()));
      } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                 ec == asio::error::operation_aborted) {
        event = peer_close();
      } else {
        event.kind = WsEvent::Kind::error;
        event.message = ec.message();
        close_tcp(tcp());
      }
    }
    // A large message's buffer is not kept between messages.
    if (in_.capacity() > kKeptBuffer) in_ = beast::flat_buffer();
    auto done = std::move(receivers_.front());
    receivers_.pop_front();
    done(std::move(event));
    read_next();
  }

  void write_next() {
    if (writing_ || outgoing_.empty()) return;
    if (dropped_ || close_sent_) {
      auto waiting = std::move(outgoing_);
      outgoing_.clear();
      for (auto& out : waiting) {
        if (out.close) {
          out.closed();
        } else {
          out.sent(Error{std::string(kClosed)});
        }
      }
      return;
    }
    writing_ = true;
    Out& out = outgoing_.front();
    if (out.close) {
      // The close frame goes after every earlier send; later sends are refused. The close
      // handshake ends when the peer answers, the connection ends or the socket is dropped.
      close_sent_ = true;
      websocket::close_reason reason(static_cast<websocket::close_code>(out.code),
                                     beast::string_view(out.payload));
      ws_.async_close(reason, [self = this->shared_from_this(),
                               closed = std::move(out.closed)](const error_code&) {
        closed();
        (void)self;
      });
      outgoing_.pop_front();
      writing_ = false;
      return write_next();
    }
    ws_.binary(out.binary);
    ws_.async_write(asio::buffer(out.payload),
                    [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                      self->write_done(ec);
                    });
  }

  void write_done(const error_code& ec) {
    writing_ = false;
    Out out = std::move(outgoing_.front());
    outgoing_.pop_front();
    if (dropped_) {
      out.sent(Error{std::string(kClosed)});
    } else if (ec) {
      out.sent(Error{"WebSocket: " + ec.message()});
    } else {
      out.sent({});
    }
    write_next();
  }

  static constexpr std::size_t kKeptBuffer = 128 * 1024;

  Ws ws_;
  beast::flat_buffer in_;
  std::deque<EventDone> receivers_;
  std::deque<Out> outgoing_;
  bool reading_ = false;
  bool writing_ = false;
  bool close_sent_ = false;
  bool ended_ = false;
  bool dropped_ = false;
};

template <typename Next>
class Connect final : public WsConnecting, public std::enable_shared_from_this<Connect<Next>> {
 public:
  static constexpr bool kTls = std::is_same_v<Next, TlsNext>;

  Connect(asio::io_context& io, WsTarget target, const NetTimes& times,
          std::shared_ptr<ssl::context> tls, WsConnected done)
      : io_(io),
        target_(std::move(target)),
        times_(times),
        tls_(std::move(tls)),
        done_(std::move(done)),
        resolver_(io),
        deadline_(io) {}

  void start() {
    deadline_.expires_after(times_.phase);
    deadline_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (ec) return;
      self->timed_out_ = true;
      self->resolver_.cancel();
    });
    resolver_.async_resolve(
        std::string(bare_host(target_.host)), std::to_string(target_.port),
        [self = this->shared_from_this()](const error_code& ec, tcp::resolver::results_type found) {
          self->resolved(ec, std::move(found));
        });
  }

  void cancel() override {
    if (cancelled_ || !done_) return;
    cancelled_ = true;
    resolver_.cancel();
    deadline_.cancel();
    if (socket_) close_tcp(socket_->tcp());
  }

 private:
  void resolved(const error_code& ec, const tcp::resolver::results_type& found) {
    deadline_.cancel();
    if (cancelled_) return fail("abandoned");
    if (timed_out_) return fail("the connection timed out");
    if (ec) return fail("no connection: " + ec.message());
    if (found.empty()) return fail("no connection: could not resolve to any address");
    try {
      if constexpr (kTls) {
        socket_ = std::make_shared<Socket<Next>>(io_, *tls_);
      } else {
        socket_ = std::make_shared<Socket<Next>>(io_);
      }
    } catch (const std::exception& cause) {
      return fail(std::string("no connection: ") + cause.what());
    }
    if constexpr (kTls) {
      if (auto aimed = aim_tls(socket_->ws().next_layer(), target_.host); !aimed) {
        return fail(aimed.error());
      }
    }
    // What is left of the connection phase after the name was found.
    socket_->tcp().expires_at(deadline_.expiry());
    socket_->tcp().async_connect(
        found, [self = this->shared_from_this()](const error_code& ec, const tcp::endpoint&) {
          self->connected(ec);
        });
  }

  void connected(const error_code& ec) {
    if (cancelled_) return fail("abandoned");
    if (ec == beast::error::timeout) return fail("the connection timed out");
    if (ec) return fail("no connection: " + ec.message());
    ::setsockopt(socket_->tcp().socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &kOn,
                 sizeof kOn);
    if constexpr (kTls) {
      socket_->tcp().expires_after(times_.phase);
      socket_->ws().next_layer().async_handshake(
          ssl::stream_base::client,
          [self = this->shared_from_this()](const error_code& ec) { self->secured(ec); });
    } else {
      handshake();
    }
  }

  void secured(const error_code& ec) {
    if (cancelled_) return fail("abandoned");
    if (ec == beast::error::timeout) return fail("the TLS handshake timed out");
    if (ec) {
      if constexpr (kTls) {
        auto refusal =
            certificate_refusal(socket_->ws().next_layer().native_handle(), target_.host);
        if (refusal) return fail("TLS: " + *refusal);
      }
      return fail("TLS: " + ec.message());
    }
    handshake();
  }

  void handshake() {
    auto& ws = socket_->ws();
    ws.read_message_max(kWsMessageBound);
    // A client masks what it sends, and Beast masks through its write buffer, one buffer's worth
    // per write: its 4 KiB default made a 64 KiB message sixteen writes. 128 KiB, as for reads.
    ws.write_buffer_bytes(kWriteBuffer);
    // The request carries the handshake's own headers and nothing else: no cookie, no
    // authorization, no origin, not even the library's user agent.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    socket_->tcp().expires_after(times_.phase);
    ws.async_handshake(
        answer_, target_.host_header, target_.target,
        [self = this->shared_from_this()](const error_code& ec) { self->shaken(ec); });
  }

  void shaken(const error_code& ec) {
    if (cancelled_) return fail("abandoned");
    if (ec == beast::error::timeout) return fail("the socket's handshake timed out");
    if (ec) {
      std::string text = "the socket was refused: " + ec.message();
      if (answer_.result_int() != 0) {
        text += " (HTTP " + std::to_string(answer_.result_int());
        if (!answer_.reason().empty()) text += " " + std::string(answer_.reason());
        text += ")";
      }
      return fail(std::move(text));
    }
    socket_->tcp().expires_never();
    // A close handshake the peer never answers is given up after a phase's time.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = times_.phase;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    socket_->ws().set_option(limits);
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::shared_ptr<WsSocket>(std::move(socket_)));
  }

  void fail(std::string text) {
    if (!done_) return;
    deadline_.cancel();
    if (socket_) close_tcp(socket_->tcp());
    socket_.reset();
    auto done = std::move(done_);
    done_ = nullptr;
    done(Error{"WebSocket: " + text});
  }

  static constexpr int kOn = 1;
  static constexpr std::size_t kWriteBuffer = 128 * 1024;

  asio::io_context& io_;
  WsTarget target_;
  NetTimes times_;
  std::shared_ptr<ssl::context> tls_;
  WsConnected done_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  std::shared_ptr<Socket<Next>> socket_;
  websocket::response_type answer_;
  bool cancelled_ = false;
  bool timed_out_ = false;
};

template <typename Next>
std::shared_ptr<WsConnecting> start_connect(asio::io_context& io, WsTarget target,
                                            const NetTimes& times,
                                            std::shared_ptr<ssl::context> tls, WsConnected done) {
  auto connect = std::make_shared<Connect<Next>>(io, std::move(target), times, std::move(tls),
                                                 std::move(done));
  connect->start();
  return connect;
}

}  // namespace

std::shared_ptr<WsConnecting> ws_connect(asio::io_context& io, WsTarget target,
                                         const NetTimes& times, std::shared_ptr<ssl::context> tls,
                                         WsConnected done) {
  if (target.tls) {
    if (!tls) {
      asio::post(io, [done = std::move(done)] {
        done(Error{"WebSocket: a secure socket needs the TLS configuration"});
      });
      return nullptr;
    }
    return start_connect<TlsNext>(io, std::move(target), times, std::move(tls), std::move(done));
  }
  return start_connect<PlainNext>(io, std::move(target), times, nullptr, std::move(done));
}

std::string cut_on_character(std::string reason, std::size_t limit) {
  if (reason.size() <= limit) return reason;
  std::size_t cut = limit;
  // Back over continuation bytes to the start of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  reason.resize(cut);
  return reason;
}

}  // namespace tg::net
