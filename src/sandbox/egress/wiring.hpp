// The kernel side of an allowlisted workspace's network: a subnet index per workspace, the /30 derived from it,
// a veth pair between this host's namespace and the container's, and the teardown of all of it.
//
// Who owns what: the `EgressTable` (one per `OciBackend`, under its own mutex) owns the subnet indexes; an index
// is in `used` exactly while some workspace's wiring exists or is being built. What an index names in the kernel
// — the veth pair "twv{N}"/"twp{N}" and the nft table "twws{N}" — lives from the wiring until
// `release_workspace_egress` at the container's teardown (before the container is deleted), or until a failed
// wiring undoes itself. The named-namespace handle "/var/run/netns/tw{N}" lives only while the "ip -n" commands
// of the wiring run. Each carries the daemon's mark (below). A daemon that dies leaves these objects behind; the
// leftover sweep removes those that carry the mark, and so does a later wiring of the same index, as it does what
// a failed delete left. An index whose names something else holds (an operator's veth, an "ip netns add tw0") is
// never taken: the allocation passes over it, and no wiring, teardown or sweep touches it.
//
// IPv4 forwarding is host-wide. When a finished wiring finds it off, it saves what the switch rewrites
// (forwarding.hpp), loads the guard table "ip twfwd" (forwarded traffic that is neither a workspace's nor a reply
// to one is dropped) and then switches forwarding on; the release that leaves no wired workspace puts forwarding
// and the rest back as saved and then deletes the guard, before the workspace's own table goes; so does the stop.
// While forwarding cannot be switched back off, it stays this run's, guard and saved settings kept. The saved
// settings outlive a crash, so the start's sweep puts them back. Forwarding found on is someone else's: it is
// left on and unguarded, as it was.
// The table lock is held only for the set and map updates and the forwarding switch, never across a command.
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

#include "base/async/semaphore.hpp"
#include "base/uuid.hpp"
#include "sandbox/egress/allowlist.hpp"
#include "sandbox/egress/forwarding.hpp"

namespace wardend::sandbox::egress {

// Which subnet index each allowlisted workspace holds.
struct EgressTable {
  std::set<std::uint32_t> used;
  std::map<Uuid, std::uint32_t> by_workspace;
  std::set<std::uint32_t> wired;         // indexes whose wiring is complete and not yet released
  bool forwarding_ours = false;          // this run switched IPv4 forwarding on, behind its guard
  ForwardingSnapshot forwarding_found;   // what the switch rewrote, as this run found it (while forwarding_ours)
  std::filesystem::path forwarding_snapshot{forwarding_snapshot_file};  // the same, saved for after a crash
  std::set<std::uint32_t> foreign_told;  // indexes found held by what this run did not make, each logged once
  // Held across each change of the forwarding switch together with its guard (an nft command), so that the
  // guard is in place whenever forwarding is this run's; never taken under the mutex.
  async::Semaphore forwarding_lock{1};
};

// The table and the mutex that guards it, as the backend owns them; both must outlive every call given them.
struct EgressTableRef {
  EgressTable* table = nullptr;
  std::mutex* mutex = nullptr;
};

inline constexpr std::uint32_t egress_subnet_count = 16384;
inline constexpr std::string_view netns_dir = "/var/run/netns";
inline constexpr std::string_view ip_forward_path = "/proc/sys/net/ipv4/ip_forward";
// The table, family "ip", that keeps a host this run made a router from forwarding anything but workspaces'.
inline constexpr std::string_view forwarding_guard_table = "twfwd";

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

// The lowest index not in `table.used` (nor in `skip`), inserted there. The caller holds the table's lock and
// records the workspace under the same lock. Throws BackendError (Process) "all 16384 egress subnets are in use".
std::uint32_t allocate_egress_subnet(EgressTable& table);
std::uint32_t allocate_egress_subnet(EgressTable& table, const std::set<std::uint32_t>& skip);

// What every link, nft table and netns handle this daemon makes carries, and nothing else it finds does: the
// links' alias, the tables' comment, the handles' extended attribute (`handle_mark_xattr`). Only the daemon runs
// the container tier of a host at a time (its host lock), so whatever carries the mark is its own, this run's or
// an earlier one's; whatever does not is never deleted.
inline constexpr std::string_view made_mark = "made by wardend";
inline constexpr const char* handle_mark_xattr = "trusted.wardend";

// Whether a line of "ip -o link" carries the mark as the link's alias.
bool carries_link_mark(std::string_view line);
// The handle of the table that "nft -a list table" printed, when it carries the mark as its comment.
std::optional<std::uint64_t> marked_table_handle(std::string_view listing);
// Whether the netns handle at `handle` (not followed) carries the mark.
bool handle_carries_mark(const std::filesystem::path& handle);

// What a delete of something that must carry the mark came to.
enum class Removal { absent, foreign, deleted, failed };
// Deletes the nft table `family` `name` by its handle, when it carries the mark; a failure is logged (WARN).
boost::asio::awaitable<Removal> delete_marked_table(std::string family, std::string name);
// Removes the netns handle when it carries the mark; a failure is logged (WARN).
Removal remove_marked_netns_handle(const std::filesystem::path& handle);

// The objects of index N that a teardown deletes.
struct EgressParts {
  bool veth = false;    // the pair "twv{N}"/"twp{N}"
  bool table = false;   // the nft table "twws{N}", when it carries the mark
  bool handle = false;  // the netns handle "tw{N}", when it carries the mark
};

// Who holds index N's names in this network namespace: the first one found held by what does not carry the mark
// ("link twv0", "netns handle /var/run/netns/tw0", "nft table inet twws0"), and else what carries it (left by
// this daemon: a delete that failed, a sweep that could not finish). Free when neither.
struct IndexHolders {
  std::optional<std::string> foreign;
  EgressParts left;
};
boost::asio::awaitable<IndexHolders> egress_index_holders(std::uint32_t n);

// The nft script of the forwarding guard, created with the mark: loading it while a table of its name exists fails.
std::string forwarding_guard_ruleset();

// At the stop, once every workspace is closed: forwarding switched back off and the guard deleted, if this run
// switched it on. Failures are logged.
boost::asio::awaitable<void> restore_host_forwarding(EgressTableRef egress);

// For the sweep: settings saved in `snapshot_file` while no workspace of this daemon exists are a crashed run's,
// which switched forwarding on: forwarding and the rest put back as saved, then the file and the guard deleted.
// While forwarding cannot be switched back off, the file and the guard stay. Failures are logged.
boost::asio::awaitable<void> reap_forwarding(std::filesystem::path snapshot_file);

// The eleven `ip` commands that plumb index N into the namespace of process `pid`, in the order they must run.
std::vector<std::vector<std::string>> veth_commands(std::uint32_t n, std::int32_t pid);

// Runs one command (argv[0] "ip" or "nft", found on the PATH) to its end. Throws BackendError (Process):
// "an empty egress command", "spawning {program}: {error}", "`{argv joined}` failed: {stderr, trimmed}".
boost::asio::awaitable<void> run_egress_command(std::vector<std::string> argv);

// Points "/var/run/netns/tw{N}" at "/proc/{pid}/ns/net", so that "ip -n" can address the container's namespace;
// whatever already stands there is someone else's and is left alone (the registration fails). Throws
// BackendError (Process).
void register_netns_handle(std::uint32_t n, std::int32_t pid);
// Removes the handle; a failure is logged at DEBUG.
void remove_netns_handle(std::uint32_t n);

// Deletes the veth pair and the nft table of index N (the table only when it carries the mark); each step that
// fails is logged (the veth's at DEBUG: it may already be gone) and the next runs regardless.
boost::asio::awaitable<void> teardown_egress(std::uint32_t n);

// `teardown_egress` limited to `parts`: a failed wiring undoes only what it made itself.
boost::asio::awaitable<void> teardown_egress_parts(std::uint32_t n, EgressParts parts);

// Undoes a workspace's wiring and frees its index; nothing at all for a workspace that has none.
boost::asio::awaitable<void> release_workspace_egress(EgressTableRef egress, Uuid workspace);

// Wires an allowlisted workspace whose container was created and not yet started: its resolvers into
// "etc/resolv.conf" of `rootfs`, an index whose names nothing holds yet, the forwarding guard when forwarding is
// off, the veth pair into the namespace of `container_pid` (absent: the container is not running), the ruleset,
// and then forwarding. Returns the index. Throws BackendError (Process); every failure
// after the index was taken has undone what this wiring made (and nothing it found already there) and freed
// the index again.
boost::asio::awaitable<std::uint32_t> wire_workspace_egress(EgressTableRef egress, Uuid workspace,
                                                            std::filesystem::path rootfs,
                                                            std::optional<std::int32_t> container_pid,
                                                            std::vector<AllowlistRule> rules);

}  // namespace wardend::sandbox::egress
