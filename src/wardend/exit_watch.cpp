#include "wardend/exit_watch.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/this_coro.hpp>

#include "base/async/attempt.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"

namespace wardend {

namespace asio = boost::asio;

namespace {

// One exit's teardown, recorded as soon as it has ended: a stop that comes during another must not lose it. The
// slot goes back when it has ended (or, aborted, when the permit is dropped).
asio::awaitable<void> take_down_exit(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                     std::shared_ptr<AuditLog> audit, sandbox::ExitCandidate candidate,
                                     async::Semaphore::Permit slot) {
  const Uuid id = candidate.workspace;
  auto taken = co_await async::attempt(sandbox::take_down_exited_workspace(backend, std::move(candidate)));
  if (!taken.failed() && !*taken.value) co_return;
  json::Object detail{{"reason", std::string(sandbox::exit_reason(*backend))}};
  if (taken.failed()) detail.push_back({"error", json::Value(error_message(taken.error))});
  co_await write_audit_record(audit, "workspace.exited", id, false, json::Value(std::move(detail)));
  slot.release();
}

}  // namespace

asio::awaitable<void> watch_workspace_exits(std::shared_ptr<sandbox::WorkspaceBackend> backend,
                                            std::shared_ptr<AuditLog> audit, std::shared_ptr<ExitWatchStop> stop,
                                            std::chrono::milliseconds period) {
  auto executor = co_await asio::this_coro::executor;
  // The teardowns run side by side, a bounded number at once, each in a task of its own: one that cannot end
  // (a process stuck in the kernel holds it for its whole limit) delays no other workspace's. A workspace whose
  // teardown is under way is not taken again; the next scans go on beside it.
  async::Semaphore slots(exit_teardown_parallelism);
  std::map<Uuid, async::Task> under_way;
  auto next = async::Clock::now();
  for (;;) {
    // A fixed cadence; a scan that overruns its period is followed by the next one at once, never by two.
    next = std::max(next + period, async::Clock::now());
    const bool stopping = co_await async::within_until(next, stop->wake().wait());
    if (stopping || stop->requested()) break;
    std::erase_if(under_way, [](const auto& entry) { return entry.second.finished(); });
    for (auto& candidate : sandbox::exit_candidates(*backend)) {
      if (under_way.contains(candidate.workspace)) continue;
      async::Semaphore::Permit slot = co_await slots.acquire();
      if (stop->requested()) break;
      const Uuid id = candidate.workspace;
      under_way.insert_or_assign(
          id, async::Task::spawn(executor, take_down_exit(backend, audit, std::move(candidate), std::move(slot))));
    }
    if (stop->requested()) break;
  }
  // The stop: the teardowns under way end, and are recorded, first.
  for (const auto& entry : under_way) co_await entry.second.join();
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
