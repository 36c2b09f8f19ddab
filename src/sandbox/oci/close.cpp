#include "sandbox/oci/close.hpp"

#include "sandbox/oci/state.hpp"

namespace wardend::sandbox::oci {

namespace asio = boost::asio;

asio::awaitable<bool> teardown_container(std::shared_ptr<OciBackend> /*backend*/, Uuid /*workspace*/) {
  // No runtime is driven yet, so there is nothing to take down.
  co_return true;
}

asio::awaitable<void> close_container_workspace(std::shared_ptr<OciBackend> backend, Uuid workspace) {
  bool torn_down = co_await teardown_container(backend, workspace);
  backend->forget_workspace(workspace, torn_down);
}

asio::awaitable<void> sweep_leftovers_at_stop(std::shared_ptr<OciBackend> /*backend*/) { co_return; }

}  // namespace wardend::sandbox::oci
