// A small HTTP/1.1 client for the daemon's few outbound requests (enrollment, image registries).
//
// - HTTPS verifies the peer against the trust roots compiled into the binary (never the system store or
//   SSL_CERT_FILE) and checks the host name (or IP address) in the certificate; TLS 1.2 at least.
// - Host names are resolved only through the caller's resolver; the addresses it returns are the only ones
//   dialled. Addresses written in the URL are dialled as they stand.
// - Redirects are returned to the caller unless a redirect policy is set.
// - Time-outs: `connect_timeout` covers resolving, connecting, the proxy tunnel and the TLS handshake;
//   `request_timeout` runs from the start of `send` until the body has been read, unless the request sets a
//   progress limit: its body is then read for as long as data keeps arriving, and ended only when none has for
//   that long (a large download on a slow link is not a stalled one).
// - Proxies come from the environment (see proxy.hpp); https:// goes through CONNECT. By default the proxy
//   resolves the request's host; with `resolve_proxied_hosts` the resolver decides for proxied requests too,
//   and a CONNECT names an address it returned.
// - One connection per request; nothing is pooled, so one Client may serve several requests at once.
//
// Beast and Asio SSL stay inside client.cpp: this header is cheap to include.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/error.hpp"
#include "base/http/proxy.hpp"
#include "base/http/url.hpp"

namespace wardend::http {

template <class T>
using awaitable = boost::asio::awaitable<T>;
using Address = boost::asio::ip::address;

// Resolves a host name to the addresses that may be dialled, in order; throws to refuse. It should honour
// cancellation (the connect time-out cancels it).
using Resolver = std::function<awaitable<std::vector<Address>>(std::string host)>;

// A failed getaddrinfo: its return code and, for EAI_SYSTEM, the errno it left.
struct LookupFailure {
  int code = 0;
  int os_error = 0;
};

// getaddrinfo for `host` (port 0, stream sockets), blocking: every IPv4 and IPv6 address in the order the
// resolver gives them, duplicates kept. Throws LookupFailure.
std::vector<Address> lookup_addresses(const std::string& host);

// The system resolver on the blocking pool: lookup_addresses with duplicates removed, order kept. Failure:
// "failed to resolve {host}: {reason}".
awaitable<std::vector<Address>> system_resolve(std::string host);

// Decides one redirect: `target` is the absolute URL of the Location header (without userinfo), `chain`
// every URL already requested in this chain, the first included. Return to follow; throw to refuse (the
// exception's message becomes the request's error).
using RedirectPolicy = std::function<void(const Url& target, std::span<const std::string> chain)>;

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  bool https_only = false;
  Resolver resolver;                      // empty: system_resolve
  RedirectPolicy redirect_policy;         // empty: redirects are answers like any other
  std::optional<std::string> user_agent;  // no User-Agent header unless set
  std::optional<ProxySettings> proxies;   // empty: ProxySettings::from_environment() when the client is built
  // A host reached through a proxy is resolved through `resolver` first, so that its refusals hold behind a
  // proxy as well; a tunnel is then asked for to the addresses it returned, in order (the next one after the
  // proxy refuses one), never for the name, which the proxy could resolve to something else. A plain http://
  // request still names its URL to the proxy after the check.
  bool resolve_proxied_hosts = false;
  std::size_t max_header_bytes = 64 * 1024;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Not copied: it must stay alive until `send` completes. A secret body can be wiped by its owner right after.
  std::string_view body;
  // When set, the response body is bounded by this no-progress limit instead of `request_timeout` (which still
  // bounds everything up to the response head).
  std::optional<std::chrono::milliseconds> progress_timeout = std::nullopt;
};

class Response {
 public:
  class Body;  // the connection the body is still to be read from

  Response(std::uint16_t status, std::string reason, std::vector<Header> headers, std::unique_ptr<Body> body);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }
  const std::vector<Header>& headers() const noexcept { return headers_; }
  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;

  // The next bytes of the body into `out`; 0 once the body has ended. Throws HttpError (timeout, io,
  // protocol): "the request timed out", or with a progress limit "no data arrived for {} s".
  awaitable<std::size_t> read_some(std::span<char> out);

  // The whole body, read piece by piece; when a piece would take it above `limit` bytes, fails with
  // HttpError body_too_large "response exceeded {limit} bytes". Exactly `limit` bytes are accepted.
  awaitable<std::string> read_body(std::size_t limit);

 private:
  std::uint16_t status_;
  std::string reason_;
  std::vector<Header> headers_;
  std::unique_ptr<Body> body_;
};

class Client {
 public:
  // Throws HttpError (config) when the settings cannot be used: an unusable proxy variable, trust roots that
  // do not load.
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends one request and returns once the response head has arrived (following redirects when the policy
  // allows). Throws HttpError.
  awaitable<Response> send(const Request& request) const;

  const ClientOptions& options() const noexcept;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace wardend::http
