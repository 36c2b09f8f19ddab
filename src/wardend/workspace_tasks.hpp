// The short-lived tasks the run loop spawns for each admitted open and each close.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/queue.hpp"
#include "base/async/semaphore.hpp"
#include "base/uuid.hpp"
#include "proto/control.hpp"
#include "sandbox/backend.hpp"
#include "wardend/audit.hpp"

namespace wardend {

using ControlSender = async::BoundedQueue<proto::ControlMessage>::Sender;

using sandbox::OpenRequest;

// Any failure of a tier operation as the BackendError it is reported as: one that already is one is kept, any
// other becomes a process error carrying its whole cause chain, so no failure ends the daemon.
sandbox::BackendError as_backend_error(const std::exception_ptr& failure);

// Opens the workspace in the backend's tier, reports a failure, audits, answers `workspace_opened`, and
// returns the permit when it ends.
boost::asio::awaitable<void> open_workspace_task(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                                 std::shared_ptr<AuditLog> audit, ControlSender outbound,
                                                 async::Semaphore::Permit permit, OpenRequest request);

// Closes the workspace in the backend's tier, reports a failure and audits. Nothing is sent back.
boost::asio::awaitable<void> close_workspace_task(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                                  std::shared_ptr<AuditLog> audit, Uuid workspace);

}  // namespace wardend
