#pragma once

// A URL record as the WHATWG URL standard defines it, its basic parser and the getters
// scripts read. Pure C++ with no V8: the URL operation, the main module's specifier, the
// network record and its gates all parse here, so they agree on every URL and every port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tg {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialized: a domain, dotted IPv4, "[IPv6]", opaque or ""
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;  // set for URLs such as "mailto:" and "data:"
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  [[nodiscard]] bool special() const noexcept;
  // The standard's getters of the same names.
  [[nodiscard]] std::string href() const;
  [[nodiscard]] std::string origin() const;  // "null" when opaque
  [[nodiscard]] std::string protocol() const { return scheme + ":"; }
  [[nodiscard]] std::string host_text() const;
  [[nodiscard]] std::string hostname() const { return host.value_or(""); }
  [[nodiscard]] std::string port_text() const;
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] std::string search() const;
  [[nodiscard]] std::string hash() const;
};

// The basic URL parser over UTF-8 input, against `base` when given. The error text names the
// input: "<input> is not a URL" (with "against <base>" when a base was given).
[[nodiscard]] Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme that has one: the one table of default ports.
[[nodiscard]] std::optional<std::uint16_t> special_default_port(std::string_view scheme) noexcept;

// The serialized origin of (scheme, host, port): scheme "://" host, then ":" and the port unless
// it is the scheme's default, the form a parsed URL's origin takes.
[[nodiscard]] std::string origin_of(std::string_view scheme, std::string_view host,
                                    std::uint16_t port);

}  // namespace tg
