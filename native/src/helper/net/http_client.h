#pragma once

// The helper's HTTP client: HTTP/1.1 over TCP or TLS on the runtime's io_context, one per
// network record, with idle connections kept per endpoint for the next request. Redirects are
// answered as they come, nothing is retried and no proxy is asked. Beast stays inside
// http_client.cpp; callers see only these plain records.
//
// Thread rule: the runtime's one thread (Asio's resolver may use a thread of its own).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "helper/net/gates.h"
#include "helper/net/net.h"

namespace boost::asio {
class io_context;
}

namespace tg::net {

inline constexpr std::size_t kAnswerBound = std::size_t{64} << 20;  // bytes of one body
// Beast keeps 8 KiB of header by default; service answers with signed-URL headers and long
// cookies refused by name still have to fit.
inline constexpr std::uint32_t kHeaderBound = 64 * 1024;
inline constexpr std::string_view kUserAgent = "TesselGrove/0.2.1 (helper)";

struct HttpRequest {
  std::string method;
  Endpoint endpoint;   // where it goes: scheme "http" or "https"
  std::string target;  // path and query, as the URL parser writes them
  std::string host_header;
  HeaderList headers;  // lowered names, in order; the session's value among them is sensitive
  bool has_body = false;
  std::vector<std::uint8_t> body;
};

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string status_text;
  HeaderList headers;  // lowered names, in the order received, set-cookie left out
  std::vector<std::uint8_t> body;
};

// A request under way; `cancel` ends it with the text "fetch: aborted", once.
class HttpCall {
 public:
  virtual ~HttpCall() = default;
  virtual void cancel() = 0;
};

class HttpClient {
 public:
  using Done = std::function<void(Result<HttpAnswer>)>;
  virtual ~HttpClient() = default;
  // Sends `request` and reads the whole answer; `done` runs once, from a handler of the loop.
  virtual std::shared_ptr<HttpCall> send(HttpRequest request, Done done) = 0;
  // Idle connections kept for reuse (for tests and benchmarks).
  [[nodiscard]] virtual std::size_t idle_connections() const = 0;
};

// A client on `io` with the record's time limits; https connections take the process-wide TLS
// configuration, whose failure is answered as its own text. Long bodies are read into buffers
// taken from `bodies` when it has them (none: always new ones).
[[nodiscard]] Result<std::shared_ptr<HttpClient>> make_http_client(
    boost::asio::io_context& io, const NetTimes& times, bool https_only,
    std::shared_ptr<BodyPool> bodies = nullptr);

}  // namespace tg::net
