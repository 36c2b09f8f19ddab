#include "sandbox/oci/reconcile.hpp"

#include <exception>
#include <vector>

#include "base/async/wait.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "sandbox/diskquota.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/close.hpp"
#include "sandbox/oci/persistent.hpp"
#include "sandbox/oci/runtime.hpp"
#include "sandbox/oci/state.hpp"
#include "sandbox/oci/userns.hpp"

namespace wardend::sandbox::oci {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = targets::oci;

}  // namespace

asio::awaitable<void> reconcile_wedged_pass(std::shared_ptr<OciBackend> backend) {
  auto pass = co_await backend->reconcile_lock().acquire();
  auto wedged = backend->with_table(
      [](const ContainerWorkspaceTable& table) { return std::vector<Uuid>(table.wedged.begin(), table.wedged.end()); });
  for (const auto& id : wedged) {
    std::exception_ptr failure;
    std::string name = container_name(id);  // named: g++ 12 mishandles temporaries handed to a coroutine
    try {
      co_await delete_container(backend->settings().runtime, name);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (async::is_cancellation(failure)) std::rethrow_exception(failure);
      log::debug(target, "wedged container still not reapable; leaving its state retained",
                 {{"workspace", id.to_string()}, {"error", error_message(failure)}});
      continue;
    }
    std::filesystem::path bundle = workspace_id_string(backend->settings().bundles_dir, id);
    bool unmounted = co_await remove_bundle(bundle);
    // A bundle still mounted keeps the image under it held (see close.hpp).
    if (unmounted) backend->release_image_hold(id);
    clear_disk_quota(backend->quota_mutex(), backend->quota_table(), backend->settings().bundles_dir, id);
    release_userns_base(*backend, id);
    backend->with_table([&](ContainerWorkspaceTable& table) { table.wedged.erase(id); });
    backend->remove_open_net(id);
    log::info(target, "reaped a previously-wedged workspace on reconcile", {{"workspace", id.to_string()}});
  }
}

}  // namespace wardend::sandbox::oci
