// Closing container workspaces: the close of one, the handling of a container that exited by itself, and the
// daemon's stop, each built on the one teardown (teardown.hpp).
//
// Ownership and order: see teardown.hpp. A workspace whose container the runtime would not delete keeps its
// bundle, image hold, disk quota and user-namespace base, and is parked as wedged for the reconcile task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/uuid.hpp"
#include "sandbox/oci/state.hpp"
#include "sandbox/oci/sweep.hpp"

namespace wardend::sandbox::oci {


// Takes down what the container holds: refused when the runtime would not delete it (the bundle, the image
// hold, the quota and the userns base are then kept, for the reconcile task) or when something of it was left
// standing (a mount in its bundle, processes that survived SIGKILL); not_started when the runtime could not be
// started to delete it (everything is kept as well, for the next close or open to try again).
boost::asio::awaitable<OciBackend::TeardownEnd> teardown_container(std::shared_ptr<OciBackend> backend,
                                                                   Uuid workspace);

// Runs after `begin_container_close` allowed the close: tears the container down and forgets it (wedged
// when the teardown was incomplete, stranded when the runtime could not be started). Throws BackendError
// (Process) "workspace {} could not be fully torn down; its container may be wedged and is retained for the
// next reconcile", or "workspace {} was not torn down: the runtime could not be started to delete its
// container; the next close or open of it tries again".
boost::asio::awaitable<void> close_container_workspace(std::shared_ptr<OciBackend> backend, Uuid workspace);

// The outcome of a close that `OciBackend::begin_requested_close` did not run now, taken in the order those
// closes of the workspace were begun (`take_handed_close`): at once for one that had nothing to close; for one
// handed to the open, once that open has torn the container down (or the request went without a teardown); for
// one that came while another teardown had the workspace (the exit scan's, the stop's), once that one has ended.
// Throws the BackendError of `close_container_workspace` when the workspace was left wedged, and BackendError
// (Process) "workspace {} is wedged: …" at once for one that found it wedged already.
boost::asio::awaitable<void> outcome_of_handed_close(std::shared_ptr<OciBackend> backend, Uuid workspace);

// A live workspace whose container died: moved to closing (`WorkspaceTable::exited`), reported, torn down and
// forgotten: whether the teardown completed (else the workspace is wedged). Nothing (and nothing done) when the
// workspace was not live: a close already runs, or its open tears it down. `by_an_open`: the open that found it
// dead builds it again afterwards, and a close that comes during this teardown is handed to that open.
boost::asio::awaitable<std::optional<bool>> handle_container_exit(std::shared_ptr<OciBackend> backend,
                                                                  Uuid workspace, bool by_an_open);

// The exit scan's look at one workspace: when the runtime proves its container gone, handled as
// `handle_container_exit`. False when the container is not proved gone (a state query that fails counts as
// alive) or the workspace was no longer live; throws the BackendError of `close_container_workspace` when the
// teardown left it wedged.
boost::asio::awaitable<bool> take_down_exited_container(std::shared_ptr<OciBackend> backend, Uuid workspace);

// What the stop's sweep finds of this run's own once every close of the stop has ended: the workspaces it left
// wedged, and those whose open or teardown was cut short (the stop aborts one that does not end in time). The
// sweep names each as such, never as an earlier run's.
OwnWorkspaces own_leftovers(const WorkspaceTable& table);

// The daemon's stop: closes every live, admitted and opening workspace (a bounded number at once, each failure
// reported and left to the sweep), then sweeps (`sweep_container_leftovers_at_stop`). Wedged containers are left to
// that sweep.
boost::asio::awaitable<void> close_all_container_workspaces(std::shared_ptr<OciBackend> backend);
// The closes of `close_all_container_workspaces` alone; another teardown under way (the exit scan's) runs on beside
// them.
boost::asio::awaitable<void> close_every_container_workspace(std::shared_ptr<OciBackend> backend);
// The stop's sweep, once no teardown of this run is under way any more: every leftover of this daemon's naming (see
// sweep.hpp), naming this run's own as `own_leftovers` says, and the host's forwarding as this run found it.
boost::asio::awaitable<void> sweep_container_leftovers_at_stop(std::shared_ptr<OciBackend> backend);

// The sweep at start: every leftover of this daemon's naming, then the image cache's staging directories.
boost::asio::awaitable<void> sweep_container_leftovers_at_start(std::shared_ptr<OciBackend> backend);

}  // namespace wardend::sandbox::oci
