// The run command's two background loops over the sandbox: the exit watcher, which finds workspaces whose
// container ended underneath the daemon, takes them down and audits each, and the reconcile loop, which
// retries the teardown of wedged workspaces. Both call tier operations only; in the process tier the exit
// watcher finds the workspaces that killed their keeper (audited with a reason that says so), and the reconcile
// loop finds nothing.
//
// Ownership: each loop holds shares of what it is given and is owned by the `TaskSet` of the run command,
// which aborts it when the command returns; neither ever ends by itself.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "sandbox/backend.hpp"
#include "wardend/audit.hpp"

namespace wardend {

inline constexpr std::chrono::seconds exit_scan_period{15};
inline constexpr std::chrono::seconds reconcile_period{300};

// Every `period` (the first scan one period after the start): the workspaces that exited are torn down, then
// audited as `workspace.exited`, in the order they were found.
boost::asio::awaitable<void> watch_workspace_exits(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                                   std::shared_ptr<AuditLog> audit,
                                                   std::chrono::milliseconds period = exit_scan_period);

// A reconcile pass every `period`, the first one period after the start.
boost::asio::awaitable<void> reconcile_wedged(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                              std::chrono::milliseconds period = reconcile_period);

}  // namespace wardend
