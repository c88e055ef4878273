#pragma once

// The helper host's one network record: the service origins a run may reach and the
// session it holds. Built by process main for the service self-test, then moved into
// the runtime's op state; lives as long as that runtime and is never written to disk.
//
// Thread rule: a Net belongs to the one thread that runs the helper host.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "helper/net/body_pool.h"

namespace tg::net {

// An origin the helper may reach. Equal when scheme, host and port are equal byte for byte.
struct Endpoint {
  std::string scheme;  // lower case, as the URL parser gives it
  std::string host;    // ASCII letters lowered
  std::uint16_t port = 0;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

enum class SessionState { signedOut, signedIn, ended };

// The names the scripts see.
[[nodiscard]] std::string_view session_state_name(SessionState state) noexcept;

struct HeldSession {
  std::optional<std::string> id;
  SessionState state = SessionState::signedOut;
  std::uint32_t seq = 0;  // count of state changes, wrapping
};

// The native time limits. Runs take the defaults; a test builds its record with shorter ones.
struct NetTimes {
  std::chrono::milliseconds phase{30'000};  // making a connection: name, TCP and TLS
  std::chrono::milliseconds read{90'000};   // each read on a connection
  std::chrono::milliseconds flow{600'000};  // a sign-in flow from its start to its end
};

// A sign-in flow under way with Google (through the system's sign-in window) or Apple: what
// its door will ask for, kept here only, and when it began.
struct ProviderFlow {
  std::string verifier;
  std::chrono::steady_clock::time_point began;
};
struct AppleFlow {
  std::string flow;
  std::string state;
  std::chrono::steady_clock::time_point began;
};

class HttpClient;

struct Net {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Endpoint api;
  Endpoint ws;
  std::vector<Endpoint> uploads;
  Endpoint files;
  HeldSession session;
  std::optional<ProviderFlow> provider_flow;
  std::optional<AppleFlow> apple_flow;
  NetTimes times;
  // The monotonic clock the flows' time limit reads; a test build sets its own.
  Clock now = [] { return std::chrono::steady_clock::now(); };
  // Built by the first request that needs it, then shared by every request of the run.
  std::shared_ptr<HttpClient> client;
  // Buffers of long answers that scripts let go of, for the next long answers: the process's
  // own unless a test gives the record one.
  std::shared_ptr<BodyPool> bodies = process_body_pool();

  Net() = default;
  Net(Net&&) noexcept = default;
  Net& operator=(Net&&) noexcept = default;
  ~Net();

  // Drops the connections the record keeps; runs before the io_context they belong to goes.
  void drop_network() noexcept { client.reset(); }

  // Session transitions.
  void keep_session(std::string id);
  void end_session(std::string_view carried_id);
  void forget_session();
  [[nodiscard]] std::optional<std::string> held_session_id() const { return session.id; }

  // Flows: a new begin replaces (and cleanses) the one before; clearing cleanses too.
  void keep_provider_flow(std::string verifier);
  void clear_provider_flow() noexcept;
  void keep_apple_flow(std::string flow, std::string state);
  void clear_apple_flow() noexcept;
};

using tg::Error;
using tg::Result;

// "scheme://host", with ":port" unless the port is the scheme's default.
[[nodiscard]] std::string origin_text(const Endpoint& endpoint);

// The endpoint of a plain origin text "scheme://host[:port][/...]"; none without a host
// or without a port (explicit or known default).
[[nodiscard]] std::optional<Endpoint> endpoint_of_origin(std::string_view url);

// The record from the embedded host table and upload list, with no session.
[[nodiscard]] Net net_from_hosts();

// The record for the API base given on the command line, or the refusal text.
[[nodiscard]] Result<Net> net_for_api_base(std::string_view base);

// The record holding `session_id` as signed in, or the refusal text (the record is dropped).
[[nodiscard]] Result<Net> net_with_session(Net net, std::string_view session_id);

// The id when it has a session id's shape, else the refusal text.
[[nodiscard]] Result<std::string> check_session_id(std::string_view id);

// The embedded host table's JSON text and its upload list (build inputs).
[[nodiscard]] std::string_view embedded_hosts_json() noexcept;
[[nodiscard]] std::string_view embedded_uploads_json() noexcept;

}  // namespace tg::net
