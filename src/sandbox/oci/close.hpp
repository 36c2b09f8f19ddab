// Closing a container workspace: the close task's and the stop sweep's entry. The teardown itself (runtime
// delete, unmounts, bundle, egress, quota, userns base, image hold) plugs in at `teardown_container`; until it
// does, a close forgets the workspace as torn down so that its table states stay true.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/uuid.hpp"

namespace wardend::sandbox::oci {

class OciBackend;

// Takes down what the container holds; false when the runtime would not delete it (it is then parked as
// wedged for the reconcile task).
boost::asio::awaitable<bool> teardown_container(std::shared_ptr<OciBackend> backend, Uuid workspace);

// Runs after `begin_container_close` allowed the close: tears the container down and forgets it (wedged
// when the teardown was incomplete).
boost::asio::awaitable<void> close_container_workspace(std::shared_ptr<OciBackend> backend, Uuid workspace);

// The last step of the stop sweep: every leftover "tw-" container and bundle. Nothing yet without a runtime.
boost::asio::awaitable<void> sweep_leftovers_at_stop(std::shared_ptr<OciBackend> backend);

}  // namespace wardend::sandbox::oci
