#include "helper/net/gates.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json_nesting.h"
#include "base/percent.h"
#include "base/utf8.h"

namespace tg::net {
namespace {

constexpr std::string_view kCredentials = "a URL carrying credentials is refused";

constexpr std::array<std::string_view, 6> kDoors = {"/api/login",
                                                    "/api/logout",
                                                    "/api/oauth/redeem",
                                                    "/api/login/two-factor",
                                                    "/api/oauth/apple/nonce",
                                                    "/api/oauth/apple/token"};

constexpr std::array<std::string_view, 12> kHelperHeaders = {"te",
                                                             "host",
                                                             "cookie",
                                                             "upgrade",
                                                             "trailer",
                                                             "connection",
                                                             "keep-alive",
                                                             "authorization",
                                                             "content-length",
                                                             "transfer-encoding",
                                                             "x-session-transport",
                                                             "proxy-authorization"};

// Deeper answers are not read for a session; they are refused instead (see take_session_token).
constexpr std::size_t kMaxNesting = 512;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool has_credentials(const Url& url) {
  return !url.username.empty() || !url.password.empty();
}

int hex_digit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// The path as the service may read it when it picks a route. Servers differ: some decode
// percent-escapes before they route, some read "\" as "/", most drop empty segments and resolve
// "." and "..", some compare without regard to case, and trailing "/" characters are commonly
// ignored. A path is a door when any of those readings makes it one, so all of them are applied:
// escapes decoded once, "\" read as "/", empty and "." segments dropped, ".." taking the segment
// before it away, ASCII letters lowered. No route of the service's own that the engine asks
// reads as a door this way.
std::string routed_path(std::string_view path) {
  std::string decoded = percent_decode(path);
  for (char& c : decoded) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string_view> segments;
  std::string_view rest(decoded);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view segment = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string routed;
  for (const std::string_view segment : segments) {
    routed += '/';
    routed += segment;
  }
  return routed.empty() ? "/" : routed;
}

// The UTF-16 unit of a "\uXXXX" escape at `at`, or none.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

// An answer's text as both JSON readers take it. The script's reader takes bytes that are not
// UTF-8 as U+FFFD and keeps the escape of a lone surrogate; the reader here refuses both, and
// the answer would then reach the script with its session. So both become U+FFFD first.
std::string readable_json(std::string_view body) {
  std::string text = utf8_lossy(body);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    const std::optional<unsigned> unit = escaped_unit(text, i);
    if (!unit) {
      out.append(text, i, 2);  // another escape, "\\" among them, whole
      i += 2;
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const std::optional<unsigned> low = escaped_unit(text, i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
        continue;
      }
    }
    if (*unit >= 0xD800 && *unit <= 0xDFFF) {
      out += "\\ufffd";
    } else {
      out.append(text, i, 6);
    }
    i += 6;
  }
  cleanse(text);  // it holds the session id
  return out;
}

// Whether the answer may have a member named "sessionToken": the name written plainly, or any
// of its letters written as a "\uXXXX" escape, which every JSON reader (the script's among
// them) takes as the same name. Answers with neither are never parsed: the common case costs two
// byte scans.
bool may_name_the_session(std::string_view body) {
  constexpr std::string_view kName = "sessionToken";
  constexpr std::string_view kMarker = "\"sessionToken\"";
  if (body.find(kMarker) != std::string_view::npos) return true;
  for (std::size_t at = body.find("\\u"); at != std::string_view::npos;
       at = body.find("\\u", at + 1)) {
    const std::optional<unsigned> unit = escaped_unit(body, at);
    if (unit && *unit < 0x80 && kName.find(static_cast<char>(*unit)) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Endpoint> endpoint_of(const Url& url) {
  if (!url.host || url.host->empty()) return std::nullopt;
  auto port = url.port ? url.port : special_default_port(url.scheme);
  if (!port) return std::nullopt;
  return Endpoint{url.scheme, ascii_lower(*url.host), *port};
}

std::optional<std::string> check_reached_host(const Url& url, const Endpoint& endpoint) {
  if (has_credentials(url)) return std::string(kCredentials);
  auto reached = endpoint_of(url);
  if (!reached) return url.scheme + " names no host the helper reaches";
  if (*reached == endpoint) return std::nullopt;
  return origin_text(*reached) + " is not a host the helper reaches (only " +
         origin_text(endpoint) + ")";
}

std::optional<std::string> check_fetch_url(const Net& net, const Url& url,
                                           std::string_view method) {
  auto reached = endpoint_of(url);
  if (!reached) return check_reached_host(url, net.api);
  if (*reached == net.files) {
    if (has_credentials(url)) return std::string(kCredentials);
    if (method == "GET" || method == "HEAD") return std::nullopt;
    return origin_text(net.files) + " takes only a signed URL's GET or HEAD";
  }
  for (const Endpoint& upload : net.uploads) {
    if (*reached != upload) continue;
    if (has_credentials(url)) return std::string(kCredentials);
    if (method == "PUT") return std::nullopt;
    return origin_text(upload) + " takes only a signed upload's PUT";
  }
  return check_reached_host(url, net.api);
}

bool is_session_door(std::string_view path) {
  const std::string routed = routed_path(path);
  return std::find(kDoors.begin(), kDoors.end(), routed) != kDoors.end();
}

std::string session_door_refusal(std::string_view path) {
  return "fetch: " + std::string(path) +
         " is the helper's own to ask (op_helper_sign_in, op_helper_second_factor, "
         "op_helper_sign_out, op_helper_provider_redeem, op_helper_apple_begin, "
         "op_helper_apple_token)";
}

bool is_method_token(std::string_view method) {
  return is_token(method);
}

Result<HeaderList> script_headers(const HeaderList& given) {
  HeaderList out;
  out.reserve(given.size());
  for (const auto& [name, value] : given) {
    std::string lowered = ascii_lower(name);
    const bool helpers =
        lowered.starts_with("proxy-") || lowered.starts_with("sec-") ||
        std::find(kHelperHeaders.begin(), kHelperHeaders.end(), lowered) != kHelperHeaders.end();
    if (helpers) return Error{"fetch: the helper sets " + lowered + " itself"};
    if (!is_token(name)) return Error{"fetch: not a header name: " + name};
    for (unsigned char c : value) {
      if ((c < 32 && c != '\t') || c == 127) {
        return Error{"fetch: not a header value for " + lowered};
      }
    }
    out.emplace_back(std::move(lowered), value);
  }
  return out;
}

void add_session_headers(HeaderList& headers, const std::optional<std::string>& session_id) {
  std::erase_if(headers, [](const auto& header) {
    return header.first == "x-session-transport" || header.first == "authorization";
  });
  headers.emplace_back("x-session-transport", "bearer");
  if (session_id) headers.emplace_back("authorization", "Bearer " + *session_id);
}

std::optional<TakenSession> take_session_token(std::string_view body) {
  if (!may_name_the_session(body)) return std::nullopt;
  TakenSession taken;
  if (json_nesting(body, kMaxNesting) > kMaxNesting) {
    // Too deep to rewrite safely: the script gets none of it rather than the session.
    taken.fault = "helper: the answer is nested too deeply to take its session out";
    taken.rewritten = "{}";
    return taken;
  }
  std::string readable = readable_json(body);
  auto parsed = nlohmann::ordered_json::parse(readable, nullptr, false);
  cleanse(readable);
  if (parsed.is_discarded() || !parsed.is_object()) {
    // A session is answered only as a member of an object, which is all that can be rewritten;
    // any other body that names the member (an array of objects, a page quoting it) is withheld
    // whole rather than shown with an id in it.
    taken.fault = "helper: the answer names a session but is not a JSON object";
    return taken;
  }
  auto member = parsed.find("sessionToken");
  if (member == parsed.end()) return std::nullopt;
  if (member->is_string()) {
    std::string& value = member->get_ref<std::string&>();
    auto checked = check_session_id(value);
    if (checked) {
      taken.id = std::move(checked).value();
    } else {
      taken.fault = std::move(checked).error();
    }
    cleanse(value);
  } else {
    taken.fault = "helper: the answered session is not text";
  }
  parsed.erase(member);
  taken.rewritten = parsed.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return taken;
}

void cleanse(std::string& secret) noexcept {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace tg::net
