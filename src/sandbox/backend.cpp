/*
 * Dispatches each workspace operation to whichever tier the WorkspaceBackend variant holds, the
 * process tier or the OCI container tier. Each function builds a Visitor with one lambda per
 * alternative and hands it to std::visit; the coroutine operations get an awaitable back from the
 * chosen lambda and co_await it, so both lambdas of one visitor must return the same awaitable
 * type. Where the process tier has nothing to do, its lambda is a coroutine that finishes at once.
 */
#include "sandbox/backend.hpp"

#include <vector>

#include "base/log.hpp"
#include "sandbox/oci/close.hpp"
#include "sandbox/oci/netns.hpp"
#include "sandbox/oci/open.hpp"
#include "sandbox/oci/reconcile.hpp"
#include "sandbox/oci/runtime.hpp"
#include "sandbox/oci/state.hpp"
#include "sandbox/process.hpp"

namespace wardend::sandbox {

namespace {

namespace asio = boost::asio;
using ProcessTier = std::shared_ptr<ProcessBackend>;
using OciTier = std::shared_ptr<oci::OciBackend>;

// One lambda per alternative; a missing one is a compile error, not a silent default.
template <class... F>
struct Visitor : F... {
  using F::operator()...;
};
// The deduction guide lets Visitor{...} take its base classes from the lambdas it is given, whose
// types cannot be named.
template <class... F>
Visitor(F...) -> Visitor<F...>;

}  // namespace

std::shared_ptr<WorkspaceBackend> make_process_backend(std::optional<std::vector<std::string>> command,
                                                       std::optional<std::filesystem::path> workspace_root,
                                                       PortSource ports) {
  // The tier is held through a shared_ptr inside the variant, so the coroutines below that take
  // the backend by shared_ptr keep the tier alive while they run.
  auto process = std::make_shared<ProcessBackend>(std::move(command), std::move(workspace_root), std::move(ports));
  return std::make_shared<WorkspaceBackend>(WorkspaceBackend{std::move(process)});
}

std::shared_ptr<WorkspaceBackend> make_oci_backend(oci::OciSettings settings, oci::UsernsBaseTable userns_bases) {
  auto tier = std::make_shared<oci::OciBackend>(std::move(settings), std::move(userns_bases));
  // The dialer finds a container's namespace through its init process, which only the runtime knows.
  tier->set_container_pid_lookup([runtime = tier->settings().runtime](Uuid id) {
    return oci::container_init_pid(runtime, id);
  });
  return std::make_shared<WorkspaceBackend>(WorkspaceBackend{std::move(tier)});
}

proto::IsolationTier isolation_tier(const WorkspaceBackend& backend) {
  return std::visit(Visitor{[](const ProcessTier&) { return proto::IsolationTier::Process; },
                            [](const OciTier&) { return proto::IsolationTier::Container; }},
                    backend.tier);
}

void admit_open(const WorkspaceBackend& backend, Uuid workspace) {
  // Both alternatives are plain calls, not coroutines, so the mark is already in place when
  // admit_open returns, before the caller starts open_workspace.
  std::visit(Visitor{[&](const ProcessTier& process) { note_process_open(*process, workspace); },
                     [&](const OciTier& tier) { tier->mark_admitted(workspace); }},
             backend.tier);
}

asio::awaitable<void> open_workspace(std::shared_ptr<WorkspaceBackend> backend, OpenRequest request) {
  // The lambdas take `request` by reference from this coroutine's frame, which lives until the
  // co_await below has finished, so the reference stays valid however long the open takes.
  auto open = Visitor{[&](const ProcessTier& process) { return open_process_workspace(process, request); },
                      [&](const OciTier& tier) { return oci::open_container_workspace(tier, request); }};
  co_await std::visit(open, backend->tier);
}

bool begin_close(const WorkspaceBackend& backend, Uuid workspace) {
  return std::visit(Visitor{[&](const ProcessTier& process) { return begin_process_close(*process, workspace); },
                            [&](const OciTier& tier) { return tier->begin_requested_close(workspace); }},
                    backend.tier);
}

asio::awaitable<void> outcome_of_handed_close(std::shared_ptr<WorkspaceBackend> backend, Uuid workspace) {
  // The process tier hands no close to an open: each one it does not run now had nothing to close.
  auto handed = Visitor{[](const ProcessTier&) -> asio::awaitable<void> { co_return; },
                        [&](const OciTier& tier) { return oci::outcome_of_handed_close(tier, workspace); }};
  co_await std::visit(handed, backend->tier);
}

asio::awaitable<void> close_workspace(std::shared_ptr<WorkspaceBackend> backend, Uuid workspace) {
  auto close = Visitor{[&](const ProcessTier& process) { return close_process_workspace(process, workspace); },
                       [&](const OciTier& tier) { return oci::close_container_workspace(tier, workspace); }};
  co_await std::visit(close, backend->tier);
}

std::vector<Uuid> live_workspace_ids(const WorkspaceBackend& backend) {
  return std::visit(Visitor{[](const ProcessTier& process) { return process->workspace_ids(); },
                            [](const OciTier& tier) { return tier->live_workspace_ids(); }},
                    backend.tier);
}

std::size_t workspace_count(const WorkspaceBackend& backend) {
  return std::visit(Visitor{[](const ProcessTier& process) { return process->workspace_count(); },
                            [](const OciTier& tier) { return tier->live_workspace_count(); }},
                    backend.tier);
}

asio::awaitable<std::optional<asio::ip::tcp::socket>> dial_workspace(std::shared_ptr<const WorkspaceBackend> backend,
                                                                      Uuid workspace) {
  auto dial = Visitor{[&](const ProcessTier& process) { return dial_process_workspace(process, workspace); },
                      [&](const OciTier& tier) { return oci::dial_container_workspace(tier, workspace); }};
  co_return co_await std::visit(dial, backend->tier);
}

asio::awaitable<void> close_all_workspaces(std::shared_ptr<WorkspaceBackend> backend) {
  // The sweep starts only once every close of the stop has finished, so no close of this stop is
  // still running when it begins.
  co_await close_every_workspace(backend);
  co_await sweep_at_stop(backend);
}

asio::awaitable<void> close_every_workspace(std::shared_ptr<WorkspaceBackend> backend) {
  // These lambdas take the shared_ptr by value and move it into the call, so each tier call gets
  // its own copy of the pointer rather than a reference into the variant.
  auto close = Visitor{[](ProcessTier process) { return stop_all_process_workspaces(std::move(process)); },
                       [](OciTier tier) { return oci::close_every_container_workspace(std::move(tier)); }};
  co_await std::visit(close, backend->tier);
}

asio::awaitable<void> sweep_at_stop(std::shared_ptr<WorkspaceBackend> backend) {
  auto sweep = Visitor{[](ProcessTier) -> asio::awaitable<void> { co_return; },
                       [](OciTier tier) { return oci::sweep_container_leftovers_at_stop(std::move(tier)); }};
  co_await std::visit(sweep, backend->tier);
}

std::vector<ExitCandidate> exit_candidates(const WorkspaceBackend& backend) {
  std::vector<ExitCandidate> candidates;
  std::visit(Visitor{[&](const ProcessTier& process) {
                       // The process tier's candidates are only the workspaces it reports as
                       // exited, each with its instance token moved into the candidate.
                       for (auto& [id, token] : exited_process_workspaces(*process)) {
                         candidates.push_back({id, std::move(token)});
                       }
                     },
                     [&](const OciTier& tier) {
                       // The container tier puts every live container forward with an empty
                       // instance; take_down_exited_workspace then decides whether it really
                       // exited.
                       for (const auto& id : tier->live_workspace_ids()) candidates.push_back({id, {}});
                     }},
             backend.tier);
  return candidates;
}

asio::awaitable<bool> take_down_exited_workspace(std::shared_ptr<WorkspaceBackend> backend, ExitCandidate candidate) {
  auto take = Visitor{[&](const ProcessTier& process) {
                        // The candidate is this coroutine's own copy, so its token can be moved
                        // into the ExitedInstance; the container alternative uses only the
                        // workspace id.
                        return take_down_exited_process_workspace(
                            process, ExitedInstance{candidate.workspace, std::move(candidate.instance)});
                      },
                      [&](const OciTier& tier) { return oci::take_down_exited_container(tier, candidate.workspace); }};
  co_return co_await std::visit(take, backend->tier);
}

std::string_view exit_reason(const WorkspaceBackend& backend) {
  return std::visit(
      Visitor{[](const ProcessTier&) -> std::string_view { return "the workspace's keeper was killed underneath the daemon"; },
              [](const OciTier&) -> std::string_view { return "container exited underneath the daemon"; }},
      backend.tier);
}

asio::awaitable<void> reconcile_workspaces(std::shared_ptr<WorkspaceBackend> backend) {
  auto reconcile = Visitor{[](const ProcessTier&) -> asio::awaitable<void> { co_return; },
                           [](OciTier tier) { return oci::reconcile_wedged_pass(std::move(tier)); }};
  co_await std::visit(reconcile, backend->tier);
}

asio::awaitable<void> sweep_leftovers_at_start(std::shared_ptr<WorkspaceBackend> backend) {
  auto sweep = Visitor{[](const ProcessTier&) -> asio::awaitable<void> { co_return; },
                       [](OciTier tier) { return oci::sweep_container_leftovers_at_start(std::move(tier)); }};
  co_await std::visit(sweep, backend->tier);
}

}  // namespace wardend::sandbox
