#include "sandbox/oci/reconcile.hpp"

#include <vector>

#include "base/log.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/state.hpp"
#include "sandbox/oci/teardown.hpp"

namespace wardend::sandbox::oci {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = targets::oci;

}  // namespace

asio::awaitable<void> reconcile_wedged_pass(std::shared_ptr<OciBackend> backend) {
  auto pass = co_await backend->reconcile_lock().acquire();
  auto wedged = backend->with_table([](const WorkspaceTable& table) { return table.ids(WorkspaceTable::Stage::wedged); });
  for (const auto& id : wedged) {
    Teardown teardown = co_await take_container_down(backend, id, RefusedDelete::keeps_container);
    if (!teardown.complete()) {
      log::debug(target, "wedged container still not reapable; leaving its state retained",
                 {{"workspace", id.to_string()}, {"error", teardown.refused ? *teardown.refused : *teardown.left}});
      continue;
    }
    backend->with_table([&](WorkspaceTable& table) { table.forget(id); });
    backend->remove_open_net(id);
    log::info(target, "reaped a previously-wedged workspace on reconcile", {{"workspace", id.to_string()}});
  }
}

}  // namespace wardend::sandbox::oci
