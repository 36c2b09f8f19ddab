#include "wardend/exit_watch.hpp"

#include <algorithm>

#include "base/async/attempt.hpp"
#include "base/async/time.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"

namespace wardend {

namespace asio = boost::asio;

asio::awaitable<void> watch_workspace_exits(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                            std::shared_ptr<AuditLog> audit, std::shared_ptr<ExitWatchStop> stop,
                                            std::chrono::milliseconds period) {
  auto next = async::Clock::now();
  for (;;) {
    // A fixed cadence; a scan that overruns its period is followed by the next one at once, never by two.
    next = std::max(next + period, async::Clock::now());
    const bool stopping = co_await async::within_until(next, stop->wake().wait());
    if (stopping || stop->requested()) co_return;
    for (auto& candidate : sandbox::exit_candidates(*backend)) {
      if (stop->requested()) co_return;
      const Uuid id = candidate.workspace;
      auto taken = co_await async::attempt(sandbox::take_down_exited_workspace(backend, std::move(candidate)));
      if (!taken.failed() && !*taken.value) continue;
      // Recorded as soon as it has ended: a stop that comes during the next one must not lose it.
      json::Object detail{{"reason", std::string(sandbox::exit_reason(*backend))}};
      if (taken.failed()) detail.push_back({"error", json::Value(error_message(taken.error))});
      co_await write_audit_record(audit, "workspace.exited", id, false, json::Value(std::move(detail)));
    }
  }
}

asio::awaitable<void> reconcile_wedged(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                       std::chrono::milliseconds period) {
  auto next = async::Clock::now();
  for (;;) {
    next = std::max(next + period, async::Clock::now());
    co_await async::sleep_until(next);
    co_await sandbox::reconcile_workspaces(backend);
  }
}

}  // namespace wardend
