#include "wardend/exit_watch.hpp"

#include <algorithm>

#include "base/async/time.hpp"
#include "base/json/value.hpp"

namespace wardend {

namespace asio = boost::asio;

asio::awaitable<void> watch_workspace_exits(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                            std::shared_ptr<AuditLog> audit, std::chrono::milliseconds period) {
  auto next = async::Clock::now();
  for (;;) {
    // A fixed cadence; a scan that overruns its period is followed by the next one at once, never by two.
    next = std::max(next + period, async::Clock::now());
    co_await async::sleep_until(next);
    auto exited = co_await sandbox::reap_exited_workspaces(backend);
    for (const auto& id : exited) {
      json::Value detail(json::Object{{"reason", std::string(sandbox::exit_reason(*backend))}});
      co_await write_audit_record(audit, "workspace.exited", id, false, std::move(detail));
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
