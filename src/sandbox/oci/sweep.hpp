// The leftover sweep: everything of this daemon's naming that exists while no workspace of it should (a crash,
// a kill, a reboot mid-teardown left it), removed in a fixed order: the runtime's "tw-" containers, processes
// still alive in the workspace cgroups, bundle directories (the container init a bundle keeps the identity of
// killed first with its cgroups, when it is still that very process; the empty cgroups named after the container
// that the bundle keeps removed either way), host-side veths "twv<N>"/"twp<N>", nft tables "inet twws<N>", netns
// handles "tw<N>", and last the empty workspace cgroups. Of the network objects, only those carrying the daemon's
// mark (egress/wiring.hpp) are its own: the rest are left alone, whatever their names. Forwarding settings saved by
// a run that switched IPv4 forwarding on and did not put them back (egress/forwarding.hpp) are put back, and that
// run's guard "ip twfwd" deleted.
//
// Ownership: the sweep keeps nothing and takes no lock of the tier; it assumes no workspace is live, opening
// or closing while it runs (at the start of `run`, at its stop after every close, and in `uninstall --yes`).
// Every outcome is logged; nothing fails the caller. No symbolic link is followed: a bundles directory, a
// bundle or a cgroup entry that is one is left alone.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/uuid.hpp"
#include "sandbox/egress/forwarding.hpp"
#include "sandbox/oci/recorded.hpp"
#include "sandbox/runtime_probe.hpp"

namespace wardend::sandbox::oci {

// Where the sweep looks for what is not under the bundles directory. Tests point these at their own trees.
struct SweepPlaces {
  std::filesystem::path workspace_cgroups = "/sys/fs/cgroup/tarnwick";
  std::filesystem::path netns_dir = "/var/run/netns";
  std::filesystem::path forwarding_snapshot{egress::forwarding_snapshot_file};
};

// What this run itself left of each workspace that its stop's sweep finds (see OwnLeftover).
using OwnWorkspaces = std::map<Uuid, OwnLeftover>;

// Without a runtime the container steps are skipped; everything else is swept all the same. `own`: the
// workspaces this run itself left (the sweep at its stop), which the log names as what each is. A kept init
// (recorded.hpp) of a container the runtime would not delete is said to be one, not one the runtime lost.
boost::asio::awaitable<void> reap_orphans(std::filesystem::path bundles_dir, std::optional<RuntimeKind> runtime);
boost::asio::awaitable<void> reap_orphans(std::filesystem::path bundles_dir, std::optional<RuntimeKind> runtime,
                                          OwnWorkspaces own);
boost::asio::awaitable<void> reap_orphans_in(SweepPlaces places, std::filesystem::path bundles_dir,
                                             std::optional<RuntimeKind> runtime);
boost::asio::awaitable<void> reap_orphans_in(SweepPlaces places, std::filesystem::path bundles_dir,
                                             std::optional<RuntimeKind> runtime, OwnWorkspaces own);

// The workspace whose bundle an entry of the bundles directory named `name` is, when the sweep takes it for one
// (the entry must also be a directory, not a link): a workspace id.
std::optional<Uuid> swept_bundle(std::string_view name);
// Whether the sweep takes down a mount standing at `in_bundles`, a path relative to the bundles directory: one
// that the removal (teardown.hpp) of a bundle it takes unmounts. No one needs to unmount such a mount by hand
// before `uninstall`.
bool sweep_unmounts(const std::filesystem::path& in_bundles);

// "populated 1" in the cgroup's "cgroup.events"; false when that cannot be read.
bool cgroup_is_populated(const std::filesystem::path& cgroup);
// SIGKILL to every pid of the cgroup's "cgroup.procs" and of its child cgroups, depth first.
void kill_cgroup_procs(const std::filesystem::path& cgroup);
// Every process of the cgroup killed: at once through "cgroup.kill" where the kernel has it (cgroup v2, 5.14
// on), else through `kill_cgroup_procs`.
void kill_cgroup(const std::filesystem::path& leaf);

// "twws" followed by one or more ASCII digits.
bool is_workspace_nft_table(std::string_view name);
// The name of one of our veths ("twv" or "twp" and digits) on a line of "ip -o link", else nothing.
std::optional<std::string> orphan_veth_name(std::string_view line);
// The table name on a line of "nft list tables" when it is "table inet twws<N>", else nothing.
std::optional<std::string> orphan_nft_table(std::string_view line);
// "tw" followed by one or more ASCII digits.
bool is_netns_handle_name(std::string_view name);

}  // namespace wardend::sandbox::oci
