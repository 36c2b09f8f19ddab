// URLs as the HTTP client uses them: parsed once (Boost.URL, RFC 3986), and every decision about a request
// (scheme, host, port, loopback, proxy) is made on the parsed form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wardend::http {

enum class HostKind { name, ipv4, ipv6 };

struct Url {
  bool https = false;  // the scheme: https, else http (no other scheme parses)
  std::string host;    // a name, or an address in its text form; IPv6 without brackets
  HostKind host_kind = HostKind::name;
  std::uint16_t port = 0;  // the explicit port, else the scheme's default
  std::string target;      // origin form: the path (at least "/") and the query, as written

  // host[:port] for the Host header and CONNECT: IPv6 in brackets, the port only when it is not the default.
  std::string authority(bool always_port = false) const;
  // The URL without userinfo or fragment, as requests are logged and named in messages.
  std::string text() const;
};

// Parses an absolute http:// or https:// URL (scheme case-insensitive). The userinfo is dropped (it is never
// sent) and so is the fragment. Throws HttpError (Kind::url) naming what is wrong, never the URL itself.
Url parse_url(std::string_view text);

// `location` (a Location header) resolved against `base` and parsed as above.
Url resolve_url(const Url& base, std::string_view location);

// The URL text with any userinfo removed, for messages and logs. Works on text that does not parse too.
std::string redact_url(std::string_view text);

// True for the host name "localhost" (any case), IPv4 addresses in 127.0.0.0/8 and the IPv6 address ::1.
bool is_loopback(const Url& url);

}  // namespace wardend::http
