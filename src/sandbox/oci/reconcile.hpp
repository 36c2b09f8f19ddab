// The reconcile of wedged containers: workspaces whose container the runtime would not delete keep their
// bundle, image hold, disk quota and userns base; each pass retries those deletes and, for each container
// that finally goes, gives back everything the workspace still held and takes it out of the `wedged` set.
//
// Ownership: a pass holds the backend's reconcile lock from start to end (two passes never overlap) and
// works on a snapshot of `wedged` taken at its start; the table lock is taken only to copy that snapshot and
// to drop one id, never across a delete or a bundle removal. Each retry is the one teardown (teardown.hpp);
// the egress wiring it would undo was already undone by the teardown that parked the workspace.
// Workspaces stranded by a teardown that could not start the runtime are taken (stranded → closing) for one more
// teardown each, as a close takes them, and end as it ends.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace wardend::sandbox::oci {

class OciBackend;

// One pass over the workspaces wedged, then those stranded, when it starts.
boost::asio::awaitable<void> reconcile_wedged_pass(std::shared_ptr<OciBackend> backend);

}  // namespace wardend::sandbox::oci
