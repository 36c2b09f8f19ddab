// An allowlisted workspace's endpoints ("host:port" texts from its policy) turned into the numeric rules the
// nft table is built from. Names are resolved on this host and every address goes through the outbound address
// guard; the first bad entry fails the whole list, so that no partial rule set is ever installed.
//
// Owns nothing: the resolution runs inside the open task; a lookup abandoned at the time budget finishes on the
// blocking pool in the background and its answer is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "sandbox/log_targets.hpp"

namespace wardend::sandbox::egress {

inline constexpr std::string_view log_target = targets::egress;

// One allowlisted endpoint: every permitted IPv4 address its host resolved to (resolver order, duplicates kept,
// never empty) and its TCP port (never 0).
struct AllowlistRule {
  std::vector<boost::asio::ip::address_v4> addresses;
  std::uint16_t port = 0;

  friend bool operator==(const AllowlistRule&, const AllowlistRule&) = default;
};

inline constexpr std::size_t max_allowlist_entries = 256;
// One budget for every lookup of a list together, not for each.
inline constexpr std::chrono::seconds allowlist_resolution_budget{15};

// Looks a host name up: its addresses in the resolver's order, duplicates kept. Throws an Error whose message is
// the resolver's own description of the failure.
using HostLookup =
    std::function<boost::asio::awaitable<std::vector<boost::asio::ip::address>>(std::string host, std::uint16_t port)>;

// The system resolver (getaddrinfo, stream sockets, any family) on the blocking pool.
boost::asio::awaitable<std::vector<boost::asio::ip::address>> system_host_lookup(std::string host,
                                                                                 std::uint16_t port);

// The IPv4 addresses among `resolved` that the outbound address guard lets pass, in order. IPv6 addresses are
// dropped silently; each refused IPv4 address is logged (WARN, with `ip` and `host`).
std::vector<boost::asio::ip::address_v4> filter_allowlist_addresses(
    std::string_view host, const std::vector<boost::asio::ip::address>& resolved);

// The rules for `endpoints`, one per entry in order. Throws BackendError (Process) whose text() is the reason
// the whole list is refused. `budget` and `lookup` exist for tests; an empty lookup is the system resolver.
boost::asio::awaitable<std::vector<AllowlistRule>> resolve_allowlist(
    std::vector<std::string> endpoints, bool egress_tools_missing,
    std::chrono::steady_clock::duration budget = allowlist_resolution_budget, HostLookup lookup = {});

}  // namespace wardend::sandbox::egress
