// The run command's two background loops over the sandbox: the exit watcher, which finds workspaces whose
// container ended underneath the daemon, takes them down and audits each, and the reconcile loop, which
// retries the teardown of wedged workspaces. Both call tier operations only; in the process tier the exit
// watcher finds the workspaces that killed their keeper (audited with a reason that says so), and the reconcile
// loop finds nothing.
//
// Ownership: each loop holds shares of what it is given and is owned by a `TaskSet` of the run command, which
// aborts it when the command returns. The exit watcher also ends when its `ExitWatchStop` is requested: after
// the teardown it has under way and that teardown's record, so that the daemon's stop loses no record of a
// teardown the daemon did on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async/notify.hpp"
#include "sandbox/backend.hpp"
#include "wardend/audit.hpp"

namespace wardend {

inline constexpr std::chrono::seconds exit_scan_period{15};
inline constexpr std::chrono::seconds reconcile_period{300};
// How many of the exit scan's teardowns run at once, as many as the stop's: each walks /proc (or runs the OCI
// runtime), and a stuck one holds its slot for the whole teardown limit.
inline constexpr std::size_t exit_teardown_parallelism = 16;

// The run command's word to the exit watcher that the daemon stops. Safe from any thread.
class ExitWatchStop {
 public:
  void request() {
    requested_ = true;
    wake_.notify_one();
  }
  bool requested() const { return requested_; }
  async::Notify& wake() { return wake_; }

 private:
  std::atomic<bool> requested_{false};
  async::Notify wake_;
};

// Every `period` (the first scan one period after the start): each workspace that exited is torn down and
// audited as `workspace.exited` as its teardown ends; the teardowns run side by side (at most
// `exit_teardown_parallelism` at once), and one under way is not begun again by the next scans. A teardown that
// failed is audited with its error. Once `stop` is requested it begins no more, and ends when those under way have
// ended and are recorded.
boost::asio::awaitable<void> watch_workspace_exits(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                                   std::shared_ptr<AuditLog> audit,
                                                   std::shared_ptr<ExitWatchStop> stop,
                                                   std::chrono::milliseconds period = exit_scan_period);

// A reconcile pass every `period`, the first one period after the start.
boost::asio::awaitable<void> reconcile_wedged(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                              std::chrono::milliseconds period = reconcile_period);

}  // namespace wardend
