// The workspace tier chosen once at start and the tier operations themselves: what the run command, the
// heartbeat and the data plane ask of the sandbox. The words they speak in (the open's request, the error every
// operation fails with) live in sandbox/error.hpp, below this face, where the tiers themselves can use them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/uuid.hpp"
#include "proto/control.hpp"
#include "sandbox/error.hpp"
#include "sandbox/ports.hpp"

namespace wardend::sandbox {

class ProcessBackend;
namespace oci {
class OciBackend;
struct OciSettings;
struct UsernsBaseTable;
}  // namespace oci

// The tier chosen once at start. Every operation below is one function over the variant whose visitor names
// each alternative: a new tier does not compile until each operation handles it, and no caller above this
// folder ever branches on the tier.
struct WorkspaceBackend {
  std::variant<std::shared_ptr<ProcessBackend>, std::shared_ptr<oci::OciBackend>> tier;
};

// The process tier: `command` run as a plain child per workspace (absent: every open is refused as not
// configured), told `workspace_root` and a port from `ports`.
std::shared_ptr<WorkspaceBackend> make_process_backend(std::optional<std::vector<std::string>> command,
                                                       std::optional<std::filesystem::path> workspace_root,
                                                       PortSource ports);

// The container tier, with the starting values the tier choice decided: each workspace an OCI container run
// through the chosen runtime.
std::shared_ptr<WorkspaceBackend> make_oci_backend(oci::OciSettings settings, oci::UsernsBaseTable userns_bases);

proto::IsolationTier isolation_tier(const WorkspaceBackend& backend);

// Marks an open as accepted, before it is carried out, so that a close begun before the open has ended (the
// daemon's stop) is left to the open instead of being dropped; opens and closes marked and begun side by side
// take effect in the order they were, whichever runs first: the last one decides whether the workspace runs. The
// run loop carries one workspace's requests out one after another, marking each open just before its
// `open_workspace`, so that the last open also decides what runs.
void admit_open(const WorkspaceBackend& backend, Uuid workspace);

// Opens the workspace (a workspace that already runs is left as it is; one whose open is under way answers as
// that open does, once it has ended). Throws BackendError with the refusal; the caller reports any other
// exception as a failure of the open too.
boost::asio::awaitable<void> open_workspace(std::shared_ptr<WorkspaceBackend> backend, OpenRequest request);

// Whether a close of `workspace` is to run now: false for an id the tier does not hold and no accepted request
// is under way for (the close is dropped), false for one handed to the open under way, and false in the
// container tier for one that another teardown of the workspace is under way for.
bool begin_close(const WorkspaceBackend& backend, Uuid workspace);

// The outcome of a close that `begin_close` did not run now: asked once per such close, in the order they were
// begun on the workspace, and no earlier than the records of the requests accepted before it (the open it was
// handed to among them). Returns at once for a close that had nothing to close; for one handed to the open,
// once that open has carried it out, and for one behind another teardown, once that one has ended, throwing
// BackendError as `close_workspace` does when the workspace was left wedged.
boost::asio::awaitable<void> outcome_of_handed_close(std::shared_ptr<WorkspaceBackend> backend, Uuid workspace);

// Closes the workspace and frees what it held. Throws BackendError; an id the tier no longer holds is a
// silent success.
boost::asio::awaitable<void> close_workspace(std::shared_ptr<WorkspaceBackend> backend, Uuid workspace);

// The workspaces that run now (the heartbeat's list) and how many they are (its metrics count).
std::vector<Uuid> live_workspace_ids(const WorkspaceBackend& backend);
std::size_t workspace_count(const WorkspaceBackend& backend);

// A connected stream to the workspace's service port, or nothing when it cannot be reached (the reason,
// where there is one worth telling, has been logged). Runs on the calling coroutine's executor.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> dial_workspace(
    std::shared_ptr<const WorkspaceBackend> backend, Uuid workspace);

// The stop sweep: `close_every_workspace`, then `sweep_at_stop`.
boost::asio::awaitable<void> close_all_workspaces(std::shared_ptr<WorkspaceBackend> backend);
// The stop's closes: every workspace, a bounded number side by side; a failure is logged and the others go on. They
// begin beside another teardown under way (the exit scan's); one of the same workspace is answered for as it ends.
boost::asio::awaitable<void> close_every_workspace(std::shared_ptr<WorkspaceBackend> backend);
// What the stop does last, once no other teardown runs: the container tier sweeps what this run left (wedged
// containers, opens and teardowns cut short) and gives the host's forwarding back; nothing in the process tier.
boost::asio::awaitable<void> sweep_at_stop(std::shared_ptr<WorkspaceBackend> backend);

// A workspace the exit scan looks at: a live container, or a process workspace whose keeper was killed (its
// instance is the token of the one found so).
struct ExitCandidate {
  Uuid workspace;
  std::string instance;
};
std::vector<ExitCandidate> exit_candidates(const WorkspaceBackend& backend);

// Takes the candidate down when it ended by itself (its container died, its keeper was killed): true once done,
// false when it runs on or another request took it first. Throws BackendError when the teardown failed (the
// workspace was taken all the same: wedged, or its processes known for the next close or the stop). A process
// workspace whose command ended by itself stays until it is closed.
boost::asio::awaitable<bool> take_down_exited_workspace(std::shared_ptr<WorkspaceBackend> backend,
                                                        ExitCandidate candidate);

// What the audit record of a workspace that `take_down_exited_workspace` took down says happened to it: its
// container exited underneath the daemon, or (in the process tier) its keeper was killed.
std::string_view exit_reason(const WorkspaceBackend& backend);

// One pass over the workspaces whose teardown did not complete, retrying it. Nothing to do in the process tier.
boost::asio::awaitable<void> reconcile_workspaces(std::shared_ptr<WorkspaceBackend> backend);

// At start, before any workspace exists: removes what an earlier run of the container tier left behind
// (containers, cgroups, bundles, veths, nft tables, netns handles, half-written image pulls). Nothing in the
// process tier.
boost::asio::awaitable<void> sweep_leftovers_at_start(std::shared_ptr<WorkspaceBackend> backend);

}  // namespace wardend::sandbox
