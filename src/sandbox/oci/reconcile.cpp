/*
 * Runs one reconcile pass over two sets of workspaces. It first retries the teardown of each
 * wedged workspace, keeping the container if the runtime still refuses, and drops the table entry
 * and open-network mark once one completes. It then takes each stranded workspace through the
 * close's teardown and forgets it by how that ended. Both sets are snapshots copied under the
 * table lock.
 */
#include "sandbox/oci/reconcile.hpp"

#include <string>
#include <vector>

#include "base/log.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/close.hpp"
#include "sandbox/oci/state.hpp"
#include "sandbox/oci/teardown.hpp"

namespace wardend::sandbox::oci {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = targets::oci;

}  // namespace

asio::awaitable<void> reconcile_wedged_pass(std::shared_ptr<OciBackend> backend) {
  // The guard lives until the coroutine returns, so the lock spans both loops and every awaited
  // teardown in them.
  auto pass = co_await backend->reconcile_lock().acquire();
  auto wedged = backend->with_table([](const WorkspaceTable& table) { return table.ids(WorkspaceTable::Stage::wedged); });
  for (const auto& id : wedged) {
    Teardown teardown = co_await take_container_down(backend, id, RefusedDelete::keeps_container);
    // An incomplete teardown leaves the id wedged for the next pass; the error logged is the first
    // set of refused, not_started, then left.
    if (!teardown.complete()) {
      const std::string& error = teardown.refused ? *teardown.refused
                                 : teardown.not_started ? *teardown.not_started
                                                        : *teardown.left;
      log::debug(target, "wedged container still not reapable; leaving its state retained",
                 {{"workspace", id.to_string()}, {"error", error}});
      continue;
    }
    backend->with_table([&](WorkspaceTable& table) { table.forget(id); });
    backend->remove_open_net(id);
    log::info(target, "reaped a previously-wedged workspace on reconcile", {{"workspace", id.to_string()}});
  }
  // Those whose runtime could not be started: taken as a close would take them, so that a close or an open of
  // the same id that comes meanwhile waits for this teardown.
  auto stranded =
      backend->with_table([](const WorkspaceTable& table) { return table.ids(WorkspaceTable::Stage::stranded); });
  for (const auto& id : stranded) {
    // The snapshot may be stale by now, so the take is checked again per id under the table lock;
    // a false result skips the id.
    const bool taken = backend->with_table([&](WorkspaceTable& table) { return table.retry_teardown(id); });
    if (!taken) continue;
    const OciBackend::TeardownEnd end = co_await teardown_container(backend, id);
    // The entry is forgotten with whatever end the teardown reached; only a complete end is
    // logged.
    backend->forget_workspace(id, end);
    if (end == OciBackend::TeardownEnd::complete) {
      log::info(target, "deleted on reconcile a container an earlier teardown could not start the runtime for",
                {{"workspace", id.to_string()}});
    }
  }
}

}  // namespace wardend::sandbox::oci
