#pragma once

// The helper's WebSocket client: one socket over TCP or TLS on the runtime's io_context, with
// no subprotocol, no extension and no header beyond the handshake's own. Messages and frames
// larger than 1 MiB end the socket. Beast stays inside ws_client.cpp; callers see these plain
// records.
//
// Thread rule: the runtime's one thread (Asio's resolver may use a thread of its own).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "helper/net/net.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace tg::net {

inline constexpr std::size_t kWsMessageBound = std::size_t{1} << 20;  // bytes of one message

// What one receive answers.
struct WsEvent {
  enum class Kind { text, binary, close, error };
  Kind kind = Kind::close;
  std::string data;           // text or binary: the message's bytes
  std::uint16_t code = 1006;  // close: the peer's code, 1005 without one, 1006 for the end
  std::string reason;         // close: the peer's reason
  std::string message;        // error: the library's text
};

// Where a socket goes: the URL's parts as the handshake takes them.
struct WsTarget {
  bool tls = true;          // "wss"; "ws" only on a developer build's loopback road
  std::string host;         // the URL's host as serialized (an IPv6 literal in brackets)
  std::uint16_t port = 0;   // explicit, or the scheme's default
  std::string host_header;  // host, with ":port" when the URL has one
  std::string target;       // path and query
};

// An open socket. Receives are answered one after another, and so are sends and closes, in
// the order asked; a receive and a send may be under way at once.
class WsSocket {
 public:
  using EventDone = std::function<void(WsEvent)>;
  using SendDone = std::function<void(Result<void>)>;
  virtual ~WsSocket() = default;

  // The next text, binary or close event, or the error that ended the connection. Pings and
  // pongs are answered by the socket and never told.
  virtual void receive(EventDone done) = 0;
  // Sends one message; failures read "WebSocket: " and the library's text, or "WebSocket: the
  // socket is closed" once dropped.
  virtual void send(bool binary, std::string payload, SendDone done) = 0;
  // Sends a close frame with `code` and `reason` (cut to 123 bytes on a character boundary);
  // `done` runs once the frame went out, failed or was given up.
  virtual void close(std::uint16_t code, std::string reason, std::function<void()> done) = 0;
  // The script let the socket go: a waiting receive answers close 1006, waiting sends fail
  // as closed, and the connection is dropped without a closing handshake.
  virtual void drop() = 0;
};

// A connect under way; `cancel` ends it with "WebSocket: abandoned", once.
class WsConnecting {
 public:
  virtual ~WsConnecting() = default;
  virtual void cancel() = 0;
};

using WsConnected = std::function<void(Result<std::shared_ptr<WsSocket>>)>;

// Connects: name and TCP, then TLS when `target.tls`, then the WebSocket handshake, each phase
// within `times.phase`. `tls` is the process-wide configuration (unused for plain sockets).
// Failures read "WebSocket: " and the phase's text. `done` runs once, from a handler of the loop.
[[nodiscard]] std::shared_ptr<WsConnecting> ws_connect(
    boost::asio::io_context& io, WsTarget target, const NetTimes& times,
    std::shared_ptr<boost::asio::ssl::context> tls, WsConnected done);

// `reason` cut to at most `limit` bytes without splitting a UTF-8 character.
[[nodiscard]] std::string cut_on_character(std::string reason, std::size_t limit);

}  // namespace tg::net
