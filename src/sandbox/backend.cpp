#include "sandbox/backend.hpp"

#include <limits>
#include <set>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async/blocking.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/log.hpp"
#include "sandbox/imagecache.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/close.hpp"
#include "sandbox/oci/netns.hpp"
#include "sandbox/oci/open.hpp"
#include "sandbox/oci/reconcile.hpp"
#include "sandbox/oci/runtime.hpp"
#include "sandbox/oci/sweep.hpp"
#include "sandbox/oci/state.hpp"
#include "sandbox/process.hpp"

namespace wardend::sandbox {

BackendError::BackendError(Kind kind, std::string message, std::string text, std::source_location where)
    : Error(std::move(message), where), kind_(kind), text_(std::move(text)) {}

BackendError BackendError::not_configured(std::source_location where) {
  return BackendError(Kind::NotConfigured, "no workspace command is configured for this backend", {}, where);
}

BackendError BackendError::process(std::string text, std::source_location where) {
  auto message = fmt::format("workspace process error: {}", text);
  return BackendError(Kind::Process, std::move(message), std::move(text), where);
}

BackendError BackendError::unsupported(std::string text, std::source_location where) {
  auto message = fmt::format("unsupported on this backend: {}", text);
  return BackendError(Kind::Unsupported, std::move(message), std::move(text), where);
}

BackendError BackendError::disk_floor(std::string_view image, std::uint64_t free_bytes, std::uint64_t floor_bytes,
                                      std::uint64_t concurrent_pulls, std::source_location where) {
  BackendError error(Kind::DiskFloor,
                     fmt::format("workspace process error: refusing to pull {}: the cache filesystem has {} B free, "
                                 "below the {} B floor that guarantees this and up to {} concurrent pulls finish "
                                 "without ENOSPC; reschedule or free host disk",
                                 image, free_bytes, floor_bytes, concurrent_pulls),
                     std::string(image), where);
  error.free_bytes_ = free_bytes;
  error.floor_bytes_ = floor_bytes;
  return error;
}

BackendError BackendError::image_pull(std::string_view image, std::string_view error, std::source_location where) {
  return BackendError(Kind::ImagePull, fmt::format("workspace process error: cannot pull {}: {}", image, error),
                      std::string(error), where);
}

BackendError BackendError::host_busy(std::string text, std::source_location where) {
  auto message = fmt::format("workspace process error: {}", text);
  return BackendError(Kind::HostBusy, std::move(message), std::move(text), where);
}

proto::OpenFailureCode BackendError::open_failure_code() const noexcept {
  using Code = proto::OpenFailureCode;
  switch (kind_) {
    case Kind::NotConfigured: return Code::NotConfigured;
    case Kind::Process: return Code::RuntimeError;
    case Kind::Unsupported: return Code::Unsupported;
    case Kind::DiskFloor: return Code::DiskFloor;
    case Kind::ImagePull: return Code::ImagePull;
    case Kind::HostBusy: return Code::HostBusy;
  }
  return Code::RuntimeError;
}

std::string BackendError::open_failure_reason() const {
  switch (kind_) {
    case Kind::NotConfigured: return "daemon has no workspace command configured";
    case Kind::Process: return "workspace could not be started";
    case Kind::Unsupported: return "workspace is unsupported on this host";
    case Kind::DiskFloor: return fmt::format("host disk under the image-pull floor ({} B free < {} B)", free_bytes_, floor_bytes_);
    case Kind::ImagePull: return "workspace image could not be pulled";
    case Kind::HostBusy:
      return "another workspace is already running on this machine; it shares the machine's network, so only one "
             "can run at a time — stop it first";
  }
  return "workspace could not be started";
}

std::optional<std::string> env_entry_problem(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
    return fmt::format("its name {} is empty or holds \"=\" or NUL", log::quote(name));
  }
  if (value.find('\0') != std::string::npos) return fmt::format("the value of {} holds NUL", log::quote(name));
  const std::size_t length = name.size() + 1 + value.size() + 1;  // "NAME=value" and its NUL
  if (length > env_string_limit) {
    return fmt::format("the entry of {} takes {} bytes, more than the kernel's limit of {} bytes for one environment "
                       "string", log::quote(name), length, env_string_limit);
  }
  return std::nullopt;
}

namespace {

namespace asio = boost::asio;
using ProcessTier = std::shared_ptr<ProcessBackend>;
using OciTier = std::shared_ptr<oci::OciBackend>;

constexpr std::string_view target = targets::backend;

// One lambda per alternative; a missing one is a compile error, not a silent default.
template <class... F>
struct Visitor : F... {
  using F::operator()...;
};
template <class... F>
Visitor(F...) -> Visitor<F...>;

asio::awaitable<std::optional<pid_t>> container_init_pid(oci::RuntimeKind runtime, Uuid id) {
  auto pid = co_await oci::container_pid(runtime, oci::container_name(id));
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max()) co_return std::nullopt;
  co_return static_cast<pid_t>(*pid);
}

// How many containers the stop closes at once. Most of a close is spent waiting for the runtime to kill and
// reap the container and for the unmounts; 16 at once brings 256 workspaces well inside a stop timeout while
// keeping the runtime processes, unmounts and bundle removals in flight (and their memory) modest.
constexpr std::size_t stop_close_parallelism = 16;

// One close of the stop sweep; its failure is reported and left to the final sweep. The slot goes back when
// the close has ended.
asio::awaitable<void> close_container_at_stop(OciTier tier, Uuid id, async::Semaphore::Permit slot) {
  std::optional<std::string> failure;
  try {
    co_await oci::close_container_workspace(tier, id);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    log::error(target, "could not close a workspace while stopping; the sweep below reaps it",
               {{"report_name", "daemon.shutdown_close_failed"}, {"workspace", id.to_string()}, {"error", *failure}});
  }
  slot.release();
}

}  // namespace

std::shared_ptr<WorkspaceBackend> make_process_backend(std::optional<std::vector<std::string>> command,
                                                       std::optional<std::filesystem::path> workspace_root,
                                                       PortSource ports) {
  auto process = std::make_shared<ProcessBackend>(std::move(command), std::move(workspace_root), std::move(ports));
  return std::make_shared<WorkspaceBackend>(WorkspaceBackend{std::move(process)});
}

std::shared_ptr<WorkspaceBackend> make_oci_backend(oci::OciSettings settings, oci::UsernsBaseTable userns_bases) {
  auto tier = std::make_shared<oci::OciBackend>(std::move(settings), std::move(userns_bases));
  // The dialer finds a container's namespace through its init process, which only the runtime knows.
  tier->set_container_pid_lookup([runtime = tier->settings().runtime](Uuid id) {
    return container_init_pid(runtime, id);
  });
  return std::make_shared<WorkspaceBackend>(WorkspaceBackend{std::move(tier)});
}

proto::IsolationTier isolation_tier(const WorkspaceBackend& backend) {
  return std::visit(Visitor{[](const ProcessTier&) { return proto::IsolationTier::Process; },
                            [](const OciTier&) { return proto::IsolationTier::Container; }},
                    backend.tier);
}

void admit_open(const WorkspaceBackend& backend, Uuid workspace) {
  std::visit(Visitor{[](const ProcessTier&) {}, [&](const OciTier& tier) { tier->mark_admitted(workspace); }},
             backend.tier);
}

asio::awaitable<void> open_workspace(std::shared_ptr<WorkspaceBackend> backend, OpenRequest request) {
  auto open = Visitor{[&](const ProcessTier& process) -> asio::awaitable<void> {
                        start_process_workspace(*process, request.workspace, request.image, request.policy,
                                                request.env);
                        co_return;
                      },
                      [&](const OciTier& tier) { return oci::open_container_workspace(tier, request); }};
  co_await std::visit(open, backend->tier);
}

bool begin_close(const WorkspaceBackend& backend, Uuid workspace) {
  return std::visit(Visitor{[&](const ProcessTier& process) { return has_process_workspace(*process, workspace); },
                            [&](const OciTier& tier) { return tier->begin_container_close(workspace); }},
                    backend.tier);
}

asio::awaitable<void> close_workspace(std::shared_ptr<WorkspaceBackend> backend, Uuid workspace) {
  auto close = Visitor{[&](const ProcessTier& process) { return stop_process_workspace(process, workspace); },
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
  auto sweep = Visitor{[](ProcessTier process) -> asio::awaitable<void> {
    for (const auto& id : process->workspace_ids()) {
      if (!has_process_workspace(*process, id)) continue;
      std::optional<std::string> failure;
      try {
        co_await stop_process_workspace(process, id);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure) {
        log::error(target, "could not stop a workspace process while the daemon stops",
                   {{"report_name", "daemon.shutdown_close_failed"}, {"workspace", id.to_string()}, {"error", *failure}});
      }
    }
  },
                       [](OciTier tier) -> asio::awaitable<void> {
    // Wedged containers are left to the final sweep; an opening one is closed by its own open once it ends.
    auto ids = tier->with_table([](const oci::ContainerWorkspaceTable& table) {
      std::set<Uuid> ids(table.live.begin(), table.live.end());
      ids.insert(table.admitted.begin(), table.admitted.end());
      ids.insert(table.opening.begin(), table.opening.end());
      return ids;
    });
    log::info(target, "closing every workspace before the daemon stops", {{"workspaces", ids.size()}});
    // One close after another took about half a second each (256 workspaces: two minutes, past a service
    // manager's stop timeout); a bounded number run at once, each in a task of its own.
    auto executor = co_await asio::this_coro::executor;
    async::Semaphore slots(stop_close_parallelism);
    std::vector<async::Task> closes;
    for (const auto& id : ids) {
      async::Semaphore::Permit slot = co_await slots.acquire();
      if (!tier->begin_container_close(id)) continue;
      closes.push_back(async::Task::spawn(executor, close_container_at_stop(tier, id, std::move(slot))));
    }
    for (const auto& close : closes) co_await close.join();
    co_await oci::sweep_leftovers_at_stop(tier);
  }};
  co_await std::visit(sweep, backend->tier);
}

asio::awaitable<std::vector<Uuid>> reap_exited_workspaces(std::shared_ptr<WorkspaceBackend> backend) {
  auto reap = Visitor{[](const ProcessTier&) -> asio::awaitable<std::vector<Uuid>> { co_return std::vector<Uuid>{}; },
                      [](OciTier tier) -> asio::awaitable<std::vector<Uuid>> {
    std::vector<Uuid> exited;
    for (const auto& id : tier->live_workspace_ids()) {
      // A state query that fails counts as alive: the workspace is looked at again next time.
      std::string name = oci::container_name(id);
      auto liveness = co_await oci::container_is_alive(tier->settings().runtime, name);
      if (liveness != oci::ContainerLiveness::Gone) continue;
      bool taken_down = co_await oci::handle_container_exit(tier, id);
      if (taken_down) exited.push_back(id);
    }
    co_return exited;
  }};
  co_return co_await std::visit(reap, backend->tier);
}

asio::awaitable<void> reconcile_workspaces(std::shared_ptr<WorkspaceBackend> backend) {
  auto reconcile = Visitor{[](const ProcessTier&) -> asio::awaitable<void> { co_return; },
                           [](OciTier tier) { return oci::reconcile_wedged_pass(std::move(tier)); }};
  co_await std::visit(reconcile, backend->tier);
}

asio::awaitable<void> sweep_leftovers_at_start(std::shared_ptr<WorkspaceBackend> backend) {
  auto sweep = Visitor{[](const ProcessTier&) -> asio::awaitable<void> { co_return; },
                       [](OciTier tier) -> asio::awaitable<void> {
    co_await oci::reap_orphans(tier->settings().bundles_dir, tier->settings().runtime);
    if (tier->settings().images_dir) {
      auto sweep_staging = [images_dir = *tier->settings().images_dir] { sweep_staging_dirs(images_dir); };
      co_await async::run_blocking(std::move(sweep_staging));
    }
  }};
  co_await std::visit(sweep, backend->tier);
}

}  // namespace wardend::sandbox
