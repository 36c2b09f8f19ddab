// The nft table that confines an allowlisted workspace (IPv4 only; TCP only to its allowlisted address and port
// pairs; DNS only to its resolvers, one on this host's own address included; nothing else to this host; nothing
// in but replies, from outside or from this host itself; no source address but its own; the rest dropped; what is
// allowed masqueraded), the
// resolvers written into its root filesystem, and the start-up probe for the tools all this needs.
//
// Owns nothing: the ruleset is text; the table it loads belongs to the wiring of its index (wiring.hpp), which
// deletes it at teardown. The resolver file is written once per open, before the container starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "sandbox/egress/allowlist.hpp"

namespace wardend::sandbox::egress {

// The resolver a workspace gets when this host offers none it may use: public, reachable from the masqueraded
// workspace address.
inline const boost::asio::ip::address_v4 fallback_resolver{boost::asio::ip::address_v4::bytes_type{1, 1, 1, 1}};

// The whole nft script for index N (34 kinds of line, each ending in a line feed). It creates the table, with
// this daemon's mark: loading it while a table of that name exists fails and changes nothing.
std::string egress_ruleset(std::uint32_t n, const std::vector<AllowlistRule>& rules,
                           const std::vector<boost::asio::ip::address_v4>& resolvers);

// Feeds `ruleset` to "nft -f -" and logs INFO "workspace egress shaped" (`endpoints`: the number of rules).
// Throws BackendError (Process): "spawning nft: {}", "nft has no stdin", "writing the ruleset: {}",
// "waiting for nft: {}", "nft rejected the ruleset: {stderr, trimmed}".
boost::asio::awaitable<void> apply_egress_ruleset(std::uint32_t n, std::string ruleset, std::size_t endpoints);

// The next nameserver in `lines` (consumed up to and including the line it is on) that a workspace may use: an
// IPv4 "nameserver" line, comment stripped, neither loopback nor refused by the outbound address guard.
std::optional<boost::asio::ip::address_v4> next_usable_nameserver(std::string_view& lines);

// Every usable nameserver of `resolv_conf` in order (a repeated one twice), or the fallback resolver alone when
// there is none or the file cannot be read. Never fails.
std::vector<boost::asio::ip::address_v4> workspace_resolvers(
    const std::filesystem::path& resolv_conf = "/etc/resolv.conf");

// Writes "etc/resolv.conf" inside `rootfs` (one "nameserver" line per resolver), resolving every path beneath
// the root: a symbolic link that leads out fails, and an old "etc/resolv.conf" is removed, never followed.
// Throws BackendError (Process).
void write_workspace_resolv_conf(const std::filesystem::path& rootfs,
                                 const std::vector<boost::asio::ip::address_v4>& resolvers);

// True when "ip" or "nft" is not on the PATH, so that no allowlist can be applied (logged once, WARN, naming
// the first tool missing).
bool probe_egress_tools();

}  // namespace wardend::sandbox::egress
