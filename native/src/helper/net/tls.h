#pragma once

// The process-wide TLS configuration of the helper's client and secure sockets: TLS 1.2 and
// 1.3, server certificates checked against the system's trust store, no client certificate,
// ALPN "http/1.1". Built once, the first time it is needed; a failure stands for the process.

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tg::net {

[[nodiscard]] Result<std::shared_ptr<boost::asio::ssl::context>> tls_config();

// Points a new TLS connection at `host` (a domain or an IP literal, brackets removed): the
// certificate must name it (checked by OpenSSL during the handshake, so that a refusal keeps
// its reason), and a domain is also sent as the server name. Answers the failure text, or
// nothing.
[[nodiscard]] Result<void> aim_tls(SSL* ssl, std::string_view host);

template <typename Stream>
[[nodiscard]] Result<void> aim_tls(boost::asio::ssl::stream<Stream>& stream,
                                   std::string_view host) {
  return aim_tls(stream.native_handle(), host);
}

// Why the server's certificate was refused during the failed handshake of `ssl`, in words
// ("the server's certificate has expired"); none when the handshake failed for another reason.
// `host` is the name the certificate had to hold.
[[nodiscard]] std::optional<std::string> certificate_refusal(SSL* ssl, std::string_view host);

// Whether `host` (brackets removed) is an IPv4 or IPv6 literal.
[[nodiscard]] bool is_ip_literal(std::string_view host);

// `host` as the resolver and the certificate check take it: an IPv6 literal without brackets.
[[nodiscard]] std::string_view bare_host(std::string_view host);

}  // namespace tg::net
