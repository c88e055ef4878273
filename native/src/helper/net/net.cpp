/*
 * Builds the network record from the embedded host table and upload list, and carries out the
 * changes to its session and sign-in flows. A base text goes through net_for_api_base, which
 * compares it with the embedded API origin and, in a debug build, falls back on loopback_net;
 * net_with_session then turns a record into a signed-in one. The session and flow methods share
 * one pattern: the old secret goes through cleanse before it is dropped or replaced. The three
 * session transitions also raise session.seq, so a reader can tell that the state moved even when
 * its name is unchanged.
 */
#include "helper/net/net.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "helper/net/gates.h"
#include "hosts_embedded.h"
#include "url/url.h"

namespace tg::net {
namespace {

constexpr std::string_view kSessionShapeError =
    "helper: the session id is not a session id's shape";

// Works on single bytes and ignores the locale, so the bytes of a non-ASCII UTF-8 character pass
// through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Length of the Unicode White_Space character that starts (or, with `from_end`, ends)
// `text`, or 0. `text` is UTF-8.
std::size_t blank_length(std::string_view text, bool from_end) {
  static constexpr std::string_view kBlanks[] = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view blank : kBlanks) {
    // The size is in bytes, not characters: 1 for a space, 2 for U+00A0, 3 for U+3000. No entry
    // begins or ends with another, so the table's order does not matter.
    if (from_end ? text.ends_with(blank) : text.starts_with(blank)) return blank.size();
  }
  return 0;
}

// The result is a view into the caller's text and must not outlive it. Text made of blanks alone
// comes back empty, where blank_length gives 0 and both loops stop.
std::string_view trim_blanks(std::string_view text) {
  while (std::size_t n = blank_length(text, false)) text.remove_prefix(n);
  while (std::size_t n = blank_length(text, true)) text.remove_suffix(n);
  return text;
}

#if TG_DEBUG_BUILD
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  // Five digits at most keep the value to 99999, which fits `unsigned`; the range check below then
  // refuses 65536 and up.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing must consume the whole text, so "80a" or "8080/path" is refused instead of being read
  // as its leading number.
  if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A developer build may talk to a service double on loopback: "http://127.0.0.1:PORT",
// "http://[::1]:PORT" or "http://localhost:PORT", with an explicit port.
std::optional<Net> loopback_net(std::string_view base) {
  static constexpr std::string_view kHosts[] = {"127.0.0.1", "[::1]", "localhost"};
  constexpr std::string_view kPrefix = "http://";
  if (!base.starts_with(kPrefix)) return std::nullopt;
  base.remove_prefix(kPrefix.size());
  for (std::string_view host : kHosts) {
    // The size test comes before the index, so a bare "localhost" is not read past its end. The
    // colon must follow at once, which turns away "localhost.example:8080".
    if (!base.starts_with(host) || base.size() <= host.size() || base[host.size()] != ':') {
      continue;
    }
    auto port = parse_port(base.substr(host.size() + 1));
    if (!port || *port == 0) return std::nullopt;
    Net net = net_from_hosts();
    net.api = {"http", std::string(host), *port};
    net.ws = {"ws", std::string(host), *port};
    // The files and upload origins sit on the next two ports, so that the gates between the
    // API, signed downloads and signed uploads hold against the double as against the service.
    if (*port > 65533) return std::nullopt;
    // With base port 8080 the API and WebSocket use 8080, files 8081 and uploads 8082. The check
    // above stops the sums from wrapping: 65533 still gives 65535.
    net.files = {"http", std::string(host), static_cast<std::uint16_t>(*port + 1)};
    net.uploads = {{"http", std::string(host), static_cast<std::uint16_t>(*port + 2)}};
    return net;
  }
  return std::nullopt;
}
#endif

}  // namespace

std::string_view session_state_name(SessionState state) noexcept {
  switch (state) {
    case SessionState::signedOut:
      return "signedOut";
    case SessionState::signedIn:
      return "signedIn";
    case SessionState::ended:
      return "ended";
  }
  return "signedOut";
}

Net::~Net() {
  if (session.id) cleanse(*session.id);
  clear_provider_flow();
  clear_apple_flow();
}

void Net::keep_provider_flow(std::string verifier) {
  // Clearing first cleanses the old verifier; assigning over it would drop its text without that.
  clear_provider_flow();
  provider_flow = ProviderFlow{std::move(verifier), now()};
}

void Net::clear_provider_flow() noexcept {
  if (!provider_flow) return;
  cleanse(provider_flow->verifier);
  provider_flow.reset();
}

void Net::keep_apple_flow(std::string flow, std::string state) {
  clear_apple_flow();
  apple_flow = AppleFlow{std::move(flow), std::move(state), now()};
}

void Net::clear_apple_flow() noexcept {
  if (!apple_flow) return;
  cleanse(apple_flow->flow);
  cleanse(apple_flow->state);
  apple_flow.reset();
}

void Net::keep_session(std::string id) {
  if (session.id) cleanse(*session.id);
  session.id = std::move(id);
  session.state = SessionState::signedIn;
  ++session.seq;
}

// An id that differs, or no held session, leaves state and seq untouched. `carried_id` is not read
// after the cleanse, so it may view the held id itself.
void Net::end_session(std::string_view carried_id) {
  // Compare ids so that a refusal of an old session never ends a newer one.
  if (!session.id || *session.id != carried_id) return;
  cleanse(*session.id);
  session.id.reset();
  session.state = SessionState::ended;
  ++session.seq;
}

void Net::forget_session() {
  if (session.id) cleanse(*session.id);
  session.id.reset();
  session.state = SessionState::signedOut;
  // Counts even when no session was held, so seq can rise while the state stays signedOut.
  ++session.seq;
}

std::string origin_text(const Endpoint& endpoint) {
  return origin_of(endpoint.scheme, endpoint.host, endpoint.port);
}

std::optional<Endpoint> endpoint_of_origin(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  auto port = parsed->port ? parsed->port : special_default_port(parsed->scheme);
  if (!port) return std::nullopt;
  return Endpoint{parsed->scheme, ascii_lower(*parsed->host), *port};
}

std::string_view embedded_hosts_json() noexcept {
  return embedded::hosts_json;
}
std::string_view embedded_uploads_json() noexcept {
  return embedded::uploads_json;
}

Net net_from_hosts() {
  // Both inputs are checked when the build is configured; a defect here is a build defect.
  const auto hosts = nlohmann::json::parse(embedded::hosts_json);
  const auto uploads = nlohmann::json::parse(embedded::uploads_json);
  Net net;
  // The service's own origins sit on their schemes' default ports.
  const auto service = [&](const char* scheme, const char* key) {
    // `at` throws when the key is missing, and the dereference needs a scheme with a known default
    // port, so pass only such schemes here.
    return Endpoint{scheme, ascii_lower(hosts.at(key).get<std::string>()),
                    *special_default_port(scheme)};
  };
  net.api = service("https", "api");
  net.ws = service("wss", "ws");
  for (const auto& origin : uploads) {
    // `value` throws on an entry that has no host or port, so a bad upload origin stops the build
    // of the record instead of being skipped.
    net.uploads.push_back(endpoint_of_origin(origin.get<std::string>()).value());
  }
  net.files = service("https", "files");
  return net;
}

Result<Net> net_for_api_base(std::string_view base) {
  std::string_view text = trim_blanks(base);
  while (text.ends_with('/')) text.remove_suffix(1);
  Net net = net_from_hosts();
  const std::string api_origin = origin_text(net.api);
  // An exact byte comparison: api_origin has a lowered host and no default port, so the same
  // address written with capitals or ":443" does not match.
  if (text == api_origin) return net;
#if TG_DEBUG_BUILD
  if (auto loopback = loopback_net(text)) return std::move(*loopback);
#endif
  return Error{"helper: " + std::string(base) + " is not the service's API (" + api_origin +
               "); a loopback server is reached only from a debug build"};
}

Result<std::string> check_session_id(std::string_view id) {
  if (id.empty() || id.size() > 512) return Error{std::string(kSessionShapeError)};
  for (char c : id) {
    // Blanks, line breaks and non-ASCII bytes all fail here, which matters because the id later
    // travels in a request header.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return Error{std::string(kSessionShapeError)};
  }
  return std::string(id);
}

Result<Net> net_with_session(Net net, std::string_view session_id) {
  auto checked = check_session_id(session_id);
  if (!checked) return Error{std::move(checked).error()};
  // Set directly, not through keep_session, so a run that starts signed in has seq 0 and its first
  // transition makes it 1.
  net.session = {std::move(checked).value(), SessionState::signedIn, 0};
  return net;
}

}  // namespace tg::net
