#include "sandbox/oci/close.hpp"

#include <exception>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/attempt.hpp"
#include "base/async/blocking.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/async/wait.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "sandbox/diskquota.hpp"
#include "sandbox/egress/wiring.hpp"
#include "sandbox/error.hpp"
#include "sandbox/imagecache.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/persistent.hpp"
#include "sandbox/oci/runtime.hpp"
#include "sandbox/oci/state.hpp"
#include "sandbox/oci/sweep.hpp"
#include "sandbox/oci/teardown.hpp"

namespace wardend::sandbox::oci {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = targets::oci;

// The stop's closes keep the log target of the face they were reported under before.
constexpr std::string_view stop_target = targets::backend;

// How many containers the stop closes at once. Most of a close is spent waiting for the runtime to kill and
// reap the container and for the unmounts; 16 at once brings 256 workspaces well inside a stop timeout while
// keeping the runtime processes, unmounts and bundle removals in flight (and their memory) modest.
constexpr std::size_t stop_close_parallelism = 16;

}  // namespace

asio::awaitable<OciBackend::TeardownEnd> teardown_container(std::shared_ptr<OciBackend> backend, Uuid workspace) {
  Teardown teardown = co_await take_container_down(backend, workspace, RefusedDelete::keeps_container);
  if (teardown.not_started) {
    log::warn(target,
              "the runtime could not be started to delete the container; keeping what the workspace holds until "
              "its next close or open, or the reconcile, deletes it",
              {{"workspace", workspace.to_string()}, {"error", *teardown.not_started}});
  }
  if (teardown.refused) {
    log::error(target,
               "container delete failed during teardown; retaining the image hold and bundle so a still-live "
               "container's lower layer cannot be evicted — leaked until reconcile",
               {{"report_name", "daemon.container_teardown_delete_failed"},
                {"workspace", workspace.to_string()},
                {"error", *teardown.refused}});
  }
  // What was left (a mount in the bundle, processes that survived) was reported where it was found.
  co_return teardown.end();
}

namespace {

BackendError not_torn_down(Uuid workspace) {
  return BackendError::process(fmt::format(
      "workspace {} could not be fully torn down; its container may be wedged and is retained for the next "
      "reconcile",
      workspace.to_string()));
}

}  // namespace

asio::awaitable<void> close_container_workspace(std::shared_ptr<OciBackend> backend, Uuid workspace) {
  const OciBackend::TeardownEnd end = co_await teardown_container(backend, workspace);
  backend->forget_workspace(workspace, end);
  if (end == OciBackend::TeardownEnd::not_started) {
    throw BackendError::process(fmt::format(
        "workspace {} was not torn down: the runtime could not be started to delete its container; the next close "
        "or open of it tries again",
        workspace.to_string()));
  }
  if (end != OciBackend::TeardownEnd::complete) throw not_torn_down(workspace);
  log::info(target, "workspace container removed", {{"workspace", workspace.to_string()}});
}

asio::awaitable<void> outcome_of_handed_close(std::shared_ptr<OciBackend> backend, Uuid workspace) {
  const auto end = backend->take_handed_close(workspace);
  if (!end) co_return;
  if (end->found_wedged) {
    throw BackendError::process(fmt::format(
        "workspace {} is wedged: an earlier teardown could not delete its container, which may still run; it is "
        "left to the next reconcile",
        workspace.to_string()));
  }
  for (;;) {
    auto ticket = backend->table_changed().prepare();
    const std::optional<bool> failed = backend->outcome_of(*end);
    if (failed) {
      if (*failed) throw not_torn_down(workspace);
      co_return;
    }
    co_await backend->table_changed().wait(ticket);
  }
}

asio::awaitable<std::optional<bool>> handle_container_exit(std::shared_ptr<OciBackend> backend, Uuid workspace,
                                                          bool by_an_open) {
  // Only a live workspace: one already closing may have a close handed on to the open waiting behind it, which
  // an exit must not add.
  const bool now = backend->with_table([&](WorkspaceTable& t) { return t.exited(workspace, by_an_open); });
  if (!now) co_return std::nullopt;
  log::error(target,
             "the workspace container exited underneath the daemon (OOM kill, crash, or an out-of-band kill); "
             "tearing it down so the relay drops it and the next connect rebuilds it",
             {{"report_name", "daemon.workspace_exited"}, {"workspace", workspace.to_string()}});
  const OciBackend::TeardownEnd end = co_await teardown_container(backend, workspace);
  backend->forget_workspace(workspace, end);
  co_return end == OciBackend::TeardownEnd::complete;
}

asio::awaitable<bool> take_down_exited_container(std::shared_ptr<OciBackend> backend, Uuid workspace) {
  std::string name = container_name(workspace);  // named: rule 3 of base/async/README.md
  auto liveness = co_await container_is_alive(backend->settings().runtime, name);
  if (liveness != ContainerLiveness::Gone) co_return false;
  const std::optional<bool> torn_down = co_await handle_container_exit(backend, workspace, false);
  if (!torn_down) co_return false;
  if (!*torn_down) throw not_torn_down(workspace);
  co_return true;
}

namespace {

// One close of the stop sweep; its failure is reported and left to the final sweep. The slot goes back when
// the close has ended (or, cancelled, when the permit is dropped).
asio::awaitable<void> close_container_at_stop(std::shared_ptr<OciBackend> backend, Uuid id,
                                              async::Semaphore::Permit slot) {
  auto closed = co_await async::attempt(close_container_workspace(backend, id));
  if (closed.failed()) {
    log::error(stop_target, "could not close a workspace while stopping; the sweep below reaps it",
               {{"report_name", "daemon.shutdown_close_failed"},
                {"workspace", id.to_string()},
                {"error", error_message(closed.error)}});
  }
  slot.release();
}

}  // namespace

OwnWorkspaces own_leftovers(const WorkspaceTable& table) {
  OwnWorkspaces left;
  for (const auto& [stage, leftover] : {std::pair{WorkspaceTable::Stage::wedged, OwnLeftover::wedged},
                                        std::pair{WorkspaceTable::Stage::opening, OwnLeftover::unfinished_open},
                                        std::pair{WorkspaceTable::Stage::closing, OwnLeftover::unfinished_teardown},
                                        std::pair{WorkspaceTable::Stage::stranded, OwnLeftover::unfinished_teardown}}) {
    for (const auto& id : table.ids(stage)) left.emplace(id, leftover);
  }
  return left;
}

asio::awaitable<void> close_all_container_workspaces(std::shared_ptr<OciBackend> backend) {
  co_await close_every_container_workspace(backend);
  co_await sweep_container_leftovers_at_stop(backend);
}

asio::awaitable<void> close_every_container_workspace(std::shared_ptr<OciBackend> backend) {
  // Wedged containers are left to the final sweep; an opening one is closed by its own open once it ends; a
  // stranded one's delete is tried again.
  auto ids = backend->with_table([](const WorkspaceTable& table) {
    std::set<Uuid> ids;
    for (const auto& group : {table.ids(WorkspaceTable::Stage::live), table.admitted_ids(),
                              table.ids(WorkspaceTable::Stage::opening), table.ids(WorkspaceTable::Stage::stranded)}) {
      ids.insert(group.begin(), group.end());
    }
    return ids;
  });
  log::info(stop_target, "closing every workspace before the daemon stops", {{"workspaces", ids.size()}});
  // One close after another took about half a second each (256 workspaces: two minutes, past a service
  // manager's stop timeout); a bounded number run at once, each in a task of its own.
  auto executor = co_await asio::this_coro::executor;
  async::Semaphore slots(stop_close_parallelism);
  std::vector<async::Task> closes;
  for (const auto& id : ids) {
    async::Semaphore::Permit slot = co_await slots.acquire();
    if (!backend->begin_container_close(id)) continue;
    closes.push_back(async::Task::spawn(executor, close_container_at_stop(backend, id, std::move(slot))));
  }
  for (const auto& close : closes) co_await close.join();
}

asio::awaitable<void> sweep_container_leftovers_at_stop(std::shared_ptr<OciBackend> backend) {
  auto own = backend->with_table([](const WorkspaceTable& table) { return own_leftovers(table); });
  // The host back as this run found it: forwarding off again if it switched it on, its guard gone.
  co_await egress::restore_host_forwarding(backend->egress_table());
  co_await reap_orphans(backend->settings().bundles_dir, backend->settings().runtime, std::move(own));
}

asio::awaitable<void> sweep_container_leftovers_at_start(std::shared_ptr<OciBackend> backend) {
  co_await reap_orphans(backend->settings().bundles_dir, backend->settings().runtime);
  if (backend->settings().images_dir) {
    auto sweep_staging = [images_dir = *backend->settings().images_dir] { sweep_staging_dirs(images_dir); };
    co_await async::run_blocking(std::move(sweep_staging));
  }
}

}  // namespace wardend::sandbox::oci
