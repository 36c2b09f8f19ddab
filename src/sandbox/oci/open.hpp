// Opening a container workspace: admission against the workspace table, the image, the bundle, the runtime's
// create, the egress allowlist and start, and the table update that makes the workspace live (or tears it
// down again when a close arrived meanwhile).
//
// Ownership: the open owns what it has built until it records the workspace as live; every failure gives it
// back through the one teardown (teardown.hpp: bundle, image hold, disk quota, user-namespace base, then the
// open-network mark and table entry), except a container that failed to be created or started and would not
// be deleted, which is parked as wedged with what it holds for the reconcile task, and the image hold of a
// bundle that stays mounted.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "sandbox/error.hpp"
#include "sandbox/oci/state.hpp"

namespace wardend::sandbox::oci {

// The host's limit on container workspaces that are live, opening, closing or wedged together.
inline constexpr std::size_t container_capacity = OciBackend::max_workspaces;

// Makes the workspace run as a container, or leaves it as it is when it already runs or another open of it is
// under way. Throws BackendError.
boost::asio::awaitable<void> open_container_workspace(std::shared_ptr<OciBackend> backend, OpenRequest request);

}  // namespace wardend::sandbox::oci
