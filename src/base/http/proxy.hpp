// Proxies from the environment: https_proxy (or HTTPS_PROXY) for https:// URLs, reached with CONNECT;
// http_proxy for http:// URLs (the upper-case HTTP_PROXY is not read: a CGI host sets it from a request
// header); no_proxy (or NO_PROXY) lists the hosts reached directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/url.hpp"

namespace wardend::http {

struct Proxy {
  std::string host;  // IPv6 without brackets
  HostKind host_kind = HostKind::name;
  std::uint16_t port = 0;
  std::optional<std::string> authorization;  // "Basic ..." from the proxy URL's userinfo

  std::string authority() const;
};

// A proxy URL: "http://[user:password@]host[:port]" or just "host[:port]" (the port defaults to 80).
// Throws HttpError (Kind::config) without repeating the text, which may hold a password.
Proxy parse_proxy(std::string_view text);

class NoProxy {
 public:
  // Comma-separated entries: "*" (every host), a host name (matching itself and its subdomains; a leading
  // "." or "*." is ignored), an IP address, or an IP network in CIDR form.
  static NoProxy parse(std::string_view text);
  bool matches(const Url& url) const;

 private:
  bool all_ = false;
  std::vector<std::string> names_;  // lower case
  struct Network {
    std::vector<std::uint8_t> bytes;  // 4 or 16
    unsigned prefix = 0;
  };
  std::vector<Network> networks_;
};

struct ProxySettings {
  std::optional<Proxy> http;
  std::optional<Proxy> https;
  NoProxy no_proxy;

  // Reads the variables; an empty variable counts as unset. Throws HttpError (Kind::config) for a proxy URL
  // that cannot be used.
  static ProxySettings from_environment();

  // The proxy for a request, or none. A plain http:// request to a loopback host is never proxied: it would
  // carry its body in the clear off the machine.
  const Proxy* select(const Url& url) const;
};

}  // namespace wardend::http
