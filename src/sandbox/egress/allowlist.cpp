/*
 * Turns allowlist endpoint texts into rules, one entry at a time. Each entry is trimmed, split at
 * its first colon into host and port, and checked. An IPv4 literal is taken as is; a name is
 * resolved through the lookup within what is left of one deadline shared by the whole list. The
 * addresses then pass the outbound address guard. Every refusal throws BackendError::process, so
 * the caller receives either all rules or an exception and never a partial list.
 */
#include "sandbox/egress/allowlist.hpp"

#include <fmt/format.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <boost/system/system_error.hpp>

#include "base/async/blocking.hpp"
#include "base/async/time.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/http/client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "image/guard.hpp"
#include "sandbox/error.hpp"

namespace wardend::sandbox::egress {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::address_v4;

namespace {

std::vector<address> getaddrinfo_lookup(const std::string& host) {
  try {
    return http::lookup_addresses(host);
  } catch (const http::LookupFailure& f) {
    // EAI_SYSTEM means the real cause is in the saved errno, so that is described instead of
    // gai_strerror's generic text.
    throw Error(f.code == EAI_SYSTEM ? fs::describe_os_error(f.os_error) : std::string(::gai_strerror(f.code)));
  }
}

// An optional "+" and one or more ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // A lone "+" becomes empty here and is refused on the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Leading zeros are accepted: "0080" gives 80.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after every digit keeps the 32-bit accumulator from overflowing on long digit
    // strings; "65536" is refused at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Every refusal goes through here, so all of them reach the caller as the same Process kind of
// BackendError.
[[noreturn]] void refuse(std::string text) { throw BackendError::process(std::move(text)); }

}  // namespace

// The port is part of the HostLookup signature but plays no part in a system lookup.
asio::awaitable<std::vector<address>> system_host_lookup(std::string host, std::uint16_t /*port*/) {
  // Named before the await (rule 5 of base/async/README.md).
  auto job = [host = std::move(host)] { return getaddrinfo_lookup(host); };
  std::vector<address> found = co_await async::run_blocking(std::move(job));
  co_return found;
}

std::vector<address_v4> filter_allowlist_addresses(std::string_view host, const std::vector<address>& resolved) {
  std::vector<address_v4> out;
  for (const auto& a : resolved) {
    if (!a.is_v4()) continue;
    std::string dotted = a.to_v4().to_string();
    // The guard is asked with the dotted text of the address, not the host name.
    if (image::is_blocked_host(dotted)) {
      log::warn(log_target, "refusing an allowlist address that resolves to an internal/metadata range",
                {{"ip", dotted}, {"host", host}});
      continue;
    }
    out.push_back(a.to_v4());
  }
  return out;
}

asio::awaitable<std::vector<AllowlistRule>> resolve_allowlist(std::vector<std::string> endpoints,
                                                             bool egress_tools_missing,
                                                             std::chrono::steady_clock::duration budget,
                                                             HostLookup lookup) {
  // Refused before any entry is looked at, so even an empty list fails on such a host.
  if (egress_tools_missing) refuse("this host lacks `ip`/`nft`, so an allowlist cannot be applied");
  if (endpoints.size() > max_allowlist_entries) {
    refuse(fmt::format("egress allowlist has {} endpoints; the maximum is {}", endpoints.size(),
                       max_allowlist_entries));
  }
  if (!lookup) lookup = system_host_lookup;
  // Computed once: with a 15 s budget, if the first lookup takes 10 s, the second gets at most 5
  // s.
  const auto deadline = async::Clock::now() + budget;

  std::vector<AllowlistRule> rules;
  rules.reserve(endpoints.size());
  for (const auto& raw : endpoints) {
    const std::string entry(text::trim_unicode_space(raw));
    // A leading bracket marks an IPv6 literal such as "[::1]:443".
    if (entry.starts_with('[')) refuse(fmt::format("IPv6 allowlist entry {} is not supported yet", log::quote(entry)));
    // The first colon splits: "a:b:80" gives host "a" and port text "b:80", which is then refused
    // as a bad port.
    const auto colon = entry.find(':');
    if (colon == std::string::npos) refuse(fmt::format("allowlist entry {} has no port", log::quote(entry)));
    const std::string host = entry.substr(0, colon);
    const std::optional<std::uint16_t> port = parse_port(std::string_view(entry).substr(colon + 1));
    if (!port) refuse(fmt::format("allowlist entry {} has a bad port", log::quote(entry)));
    // Port 0 parses but is still refused, as is ":80" with its empty host.
    if (host.empty() || *port == 0) refuse(fmt::format("allowlist entry {} is incomplete", log::quote(entry)));

    std::vector<address> resolved;
    boost::system::error_code literal_error;
    const address_v4 literal = asio::ip::make_address_v4(host, literal_error);
    // A literal skips the deadline check, so literals still pass after the budget is spent.
    if (!literal_error) {
      resolved.emplace_back(literal);  // an address needs no lookup, but passes the same guard
    } else {
      const auto remaining = deadline - async::Clock::now();
      if (remaining <= async::Clock::duration::zero()) {
        refuse("resolving the egress allowlist exceeded the time budget; failing closed");
      }
      std::optional<std::vector<address>> found;
      std::exception_ptr cancelled;
      std::string lookup_error;
      bool failed = false;
      try {
        auto pending = lookup(host, *port);  // named before the await (rule 5)
        // async::within yields an empty optional when `remaining` runs out before the lookup
        // finishes.
        found = co_await async::within(remaining, std::move(pending));
      } catch (const boost::system::system_error&) {
        cancelled = std::current_exception();  // the open itself is being cancelled: not a lookup failure
      } catch (const std::exception& e) {
        failed = true;
        lookup_error = e.what();
      }
      // Rethrown after the try block, so cancellation propagates unchanged instead of becoming a
      // refusal.
      if (cancelled) std::rethrow_exception(cancelled);
      if (failed) refuse(fmt::format("cannot resolve {}: {}", host, lookup_error));
      if (!found) refuse("resolving the egress allowlist exceeded the time budget; failing closed");
      resolved = std::move(*found);
    }

    // The host text passed here is only used for the warning logged for each blocked address.
    std::vector<address_v4> permitted = filter_allowlist_addresses(host, resolved);
    if (permitted.empty()) {
      refuse(fmt::format("{} resolved to no permitted IPv4 address (all filtered as internal, or none found); "
                         "refusing to build a rule",
                         host));
    }
    rules.push_back(AllowlistRule{std::move(permitted), *port});
  }
  co_return rules;
}

}  // namespace wardend::sandbox::egress
