// The one test of whether the daemon may send traffic to a host that a remote party named: a registry in an
// image reference, a registry request's or redirect's host, an address a registry name resolved to, an
// egress allowlist address, a workspace nameserver. It works from the text alone and resolves nothing: a
// host name passes unless it is one of the two blocked names, and callers that resolve test each address.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace wardend::image {

// The instance-metadata service's host name (it answers on 169.254.169.254).
inline constexpr std::string_view metadata_host_name = "metadata.google.internal";

// True when `host` (a host name, an IPv4 or IPv6 address, optionally followed by ":port", an IPv6 address
// optionally in square brackets) is loopback, private, link-local, shared, multicast, reserved or a metadata
// endpoint. Never fails: text that is neither a blocked name nor an address is not blocked.
bool is_blocked_host(std::string_view host);

// True when the address (network byte order, as asio's `address_v4::to_bytes` gives it) lies in a blocked
// IPv4 range.
bool is_blocked_ipv4(std::array<std::uint8_t, 4> octets);

}  // namespace wardend::image
