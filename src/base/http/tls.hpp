// The TLS client rules of every outbound connection (enrollment, registries, the relay link): TLS 1.2 or later,
// the peer's chain verified against the trust roots compiled into the binary only (never the system store or
// SSL_CERT_FILE), and its host name or IP address checked. Plain OpenSSL handles, so that no header pulls in
// Asio SSL.
#pragma once

#include <string>
#include <string_view>

#include "base/http/url.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace wardend::http {

// Applies the rules to a client context. Throws HttpError (config).
void configure_tls_client(SSL_CTX* ctx);

// Sends `host` as the server name (names only) and requires the certificate to match it. Throws HttpError (tls).
void set_tls_peer(SSL* ssl, const std::string& host, HostKind kind);

// Why a handshake failed: the certificate verification error when there is one, else `fallback`.
std::string tls_failure_reason(SSL* ssl, std::string_view fallback);

}  // namespace wardend::http
