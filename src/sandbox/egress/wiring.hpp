// The kernel side of an allowlisted workspace's network: a subnet index per workspace, the /30 derived from it,
// a veth pair between this host's namespace and the container's, and the teardown of all of it.
//
// Who owns what: the `EgressTable` (one per `OciBackend`, under its own mutex) owns the subnet indexes; an index
// is in `used` exactly while some workspace's wiring exists or is being built. What an index names in the kernel
// — the veth pair "twv{N}"/"twp{N}" and the nft table "twws{N}" — lives from the wiring until
// `release_workspace_egress` at the container's teardown (before the container is deleted), or until a failed
// wiring undoes itself. The named-namespace handle "/var/run/netns/tw{N}" lives only while the "ip -n" commands
// of the wiring run. A daemon that dies leaves these objects behind; the leftover sweep removes them by name.
// The table lock is held only for the set and map updates, never across a command.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/uuid.hpp"
#include "sandbox/egress/allowlist.hpp"

namespace wardend::sandbox::egress {

// Which subnet index each allowlisted workspace holds.
struct EgressTable {
  std::set<std::uint32_t> used;
  std::map<Uuid, std::uint32_t> by_workspace;
};

// The table and the mutex that guards it, as the backend owns them; both must outlive every call given them.
struct EgressTableRef {
  EgressTable* table = nullptr;
  std::mutex* mutex = nullptr;
};

inline constexpr std::uint32_t egress_subnet_count = 16384;
inline constexpr std::string_view netns_dir = "/var/run/netns";

// The /30 of index N inside 10.83.0.0/16: third octet N >> 6, fourth octet base 4 × (N mod 64).
struct SubnetAddresses {
  boost::asio::ip::address_v4 network;
  boost::asio::ip::address_v4 host;       // the host end, "twv{N}"
  boost::asio::ip::address_v4 workspace;  // "eth0" in the container
  boost::asio::ip::address_v4 broadcast;
};
SubnetAddresses subnet_addresses(std::uint32_t n);

std::string host_veth_name(std::uint32_t n);       // "twv{N}", also the interface the ruleset names
std::string workspace_veth_name(std::uint32_t n);  // "twp{N}", renamed "eth0" inside the container
std::string netns_handle_name(std::uint32_t n);    // "tw{N}"
std::filesystem::path netns_handle_path(std::uint32_t n);  // "/var/run/netns/tw{N}"
std::string egress_table_name(std::uint32_t n);    // "twws{N}"

// The lowest index not in `table.used`, inserted there. The caller holds the table's lock and records the
// workspace under the same lock. Throws BackendError (Process) "all 16384 egress subnets are in use".
std::uint32_t allocate_egress_subnet(EgressTable& table);

// The nine `ip` commands that plumb index N into the namespace of process `pid`, in the order they must run.
std::vector<std::vector<std::string>> veth_commands(std::uint32_t n, std::int32_t pid);

// Runs one command (argv[0] "ip" or "nft", found on the PATH) to its end. Throws BackendError (Process):
// "an empty egress command", "spawning {program}: {error}", "`{argv joined}` failed: {stderr, trimmed}".
boost::asio::awaitable<void> run_egress_command(std::vector<std::string> argv);

// Points "/var/run/netns/tw{N}" at "/proc/{pid}/ns/net" (replacing whatever is there), so that "ip -n" can
// address the container's namespace. Throws BackendError (Process).
void register_netns_handle(std::uint32_t n, std::int32_t pid);
// Removes the handle; a failure is logged at DEBUG.
void remove_netns_handle(std::uint32_t n);

// Deletes the veth pair and the nft table of index N; each step that fails is logged at DEBUG (the object may
// already be gone) and the next runs regardless.
boost::asio::awaitable<void> teardown_egress(std::uint32_t n);

// The objects of index N that a teardown deletes.
struct EgressParts {
  bool veth = false;   // the pair "twv{N}"/"twp{N}"
  bool table = false;  // the nft table "twws{N}"
};
// `teardown_egress` limited to `parts`: a failed wiring undoes only what it made itself.
boost::asio::awaitable<void> teardown_egress_parts(std::uint32_t n, EgressParts parts);

// Undoes a workspace's wiring and frees its index; nothing at all for a workspace that has none.
boost::asio::awaitable<void> release_workspace_egress(EgressTableRef egress, Uuid workspace);

// Wires an allowlisted workspace whose container was created and not yet started: its resolvers into
// "etc/resolv.conf" of `rootfs`, an index, the veth pair into the namespace of `container_pid` (absent: the
// container is not running), and the ruleset. Returns the index. Throws BackendError (Process); every failure
// after the index was taken has undone what this wiring made (and nothing it found already there) and freed
// the index again.
boost::asio::awaitable<std::uint32_t> wire_workspace_egress(EgressTableRef egress, Uuid workspace,
                                                            std::filesystem::path rootfs,
                                                            std::optional<std::int32_t> container_pid,
                                                            std::vector<AllowlistRule> rules);

}  // namespace wardend::sandbox::egress
