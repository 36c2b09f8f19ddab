// The HTTP client's error. Its message is the client's own text and never holds a URL (so never a URL's
// userinfo): callers that want the URL in a message add it themselves.
#pragma once

#include <source_location>
#include <string>

#include "base/error.hpp"

namespace wardend::http {

class HttpError : public Error {
 public:
  enum class Kind {
    url,             // the URL does not parse or names no usable host or port
    scheme,          // plain http:// refused by an HTTPS-only client
    config,          // the client's settings cannot be used (a proxy URL, the trust roots)
    resolve,         // the name resolver failed or refused
    connect,         // no resolved address accepted a connection
    proxy,           // the proxy refused or garbled the tunnel
    tls,             // handshake, certificate or host-name verification failed
    timeout,         // the connect or whole-request time-out passed
    redirect,        // the redirect policy refused a redirect, or the Location is unusable
    io,              // the connection failed while sending or receiving
    protocol,        // the peer's answer is not valid HTTP/1.1
    body_too_large,  // the body exceeded the caller's bound
  };

  HttpError(Kind kind, std::string message, std::source_location where = std::source_location::current())
      : Error(std::move(message), where), kind_(kind) {}

  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

}  // namespace wardend::http
