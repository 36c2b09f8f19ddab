#include "sandbox/oci/open.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/async/attempt.hpp"
#include "base/async/wait.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "sandbox/egress/allowlist.hpp"
#include "sandbox/egress/wiring.hpp"
#include "sandbox/imagecache.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/bundle.hpp"
#include "sandbox/oci/close.hpp"
#include "sandbox/oci/recorded.hpp"
#include "sandbox/oci/runtime.hpp"
#include "sandbox/oci/teardown.hpp"

namespace wardend::sandbox::oci {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view target = targets::oci;

using Admission = WorkspaceTable::Admission;

asio::awaitable<stdfs::path> choose_lower(std::shared_ptr<OciBackend> backend, OpenRequest request) {
  const auto& settings = backend->settings();
  if (!settings.images_dir || !request.image) {
    if (request.image) {
      log::warn(target,
                "image pulling is not configured; using the operator-supplied rootfs INSTEAD" + std::string(22, ' ') +
                    "of the requested image",
                {{"image", *request.image}});
    }
    co_return settings.rootfs;
  }
  std::weak_ptr<OciBackend> weak = backend;
  ImageHoldsAccess holds = [weak](const HeldKeysVisitor& visit) {
    if (auto held = weak.lock()) held->visit_held_image_keys(visit);
  };
  ImageCache cache(*settings.images_dir, backend->image_pull_limit(), std::move(holds));
  auto dir = co_await obtain_cached_image(std::move(cache), *request.image);
  co_return dir;
}

// Wires the allowlist into the created container's namespace; a failure leaves the workspace without a route
// out, never without its container.
asio::awaitable<void> shape_egress(std::shared_ptr<OciBackend> backend, Uuid id, stdfs::path bundle,
                                   std::vector<std::string> endpoints) {
  const auto& settings = backend->settings();
  std::optional<std::string> failure;
  try {
    auto rules = co_await egress::resolve_allowlist(std::move(endpoints), settings.egress_tools_missing);
    // Arguments of the coroutines below are named first (rule 3 of base/async/README.md).
    std::string name = container_name(id);
    auto pid = co_await container_pid(settings.runtime, name);
    std::optional<std::int32_t> pid32;
    if (pid && *pid > 0 && *pid <= std::numeric_limits<std::int32_t>::max()) pid32 = static_cast<std::int32_t>(*pid);
    egress::EgressTableRef egress = backend->egress_table();
    stdfs::path rootfs = bundle / "rootfs";
    co_await egress::wire_workspace_egress(egress, id, rootfs, pid32, std::move(rules));
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    failure = e.what();
    if (auto* backend_error = dynamic_cast<const BackendError*>(&e)) failure = backend_error->text();
  }
  if (failure) {
    log::warn(target, "could not shape egress; the workspace has NO network",
              {{"workspace", id.to_string()}, {"error", *failure}});
  }
}

// A runtime step failed: the teardown, then the open's entry leaves the table; or, when the runtime would not
// delete the container, the workspace is parked as wedged with what it holds (as stranded when the runtime could
// not be started to delete it: the next close or open of it tries again). `step` names the step ("create"
// or "start"). A create may fail before the runtime has registered anything, and a runtime may refuse to
// delete a name it does not know: after a create, a state that proves the container gone counts as deleted.
asio::awaitable<void> undo_runtime_failure(std::shared_ptr<OciBackend> backend, Uuid id, std::string step,
                                           std::string step_error) {
  const RefusedDelete refused_delete = step == "create" ? RefusedDelete::ask_state : RefusedDelete::keeps_container;
  Teardown teardown = co_await take_container_down(backend, id, refused_delete);
  if (teardown.not_started) {
    log::warn(target,
              step + " failed and the runtime could not be started to delete the container; keeping the bundle + "
                     "image hold until the next close or open of the workspace, or the reconcile, deletes it",
              {{"workspace", id.to_string()}, {"error", step_error}, {"delete_error", *teardown.not_started}});
    backend->with_table([&](WorkspaceTable& t) { t.stranded(id); });
    backend->table_changed().notify_all();
    co_return;
  }
  // A failed open's own error is its report; what its teardown left behind was reported where it was found.
  if (!teardown.refused) {
    backend->clear_opening_state(id);
    co_return;
  }
  log::error(target,
             step +
                 " failed and the container will not delete; retaining the bundle + image hold and parking it "
                 "wedged, so a still-live container's lower layer cannot be evicted — reconcile reaps it once it is "
                 "deletable",
             {{"report_name", "daemon.failed_open_cleanup_wedged"}, {"workspace", id.to_string()}, {"error", step_error}});
  backend->with_table([&](WorkspaceTable& t) { t.wedged(id); });
  backend->table_changed().notify_all();
}

// A repeated open that found another open of its workspace under way answers as that open does.
asio::awaitable<void> outcome_of_open_under_way(std::shared_ptr<OciBackend> backend,
                                                std::shared_ptr<WorkspaceTable::OpenEnd> end) {
  for (;;) {
    auto ticket = backend->table_changed().prepare();
    const std::optional<std::exception_ptr> outcome = backend->outcome_of(*end);
    if (outcome) {
      if (*outcome) std::rethrow_exception(*outcome);
      co_return;
    }
    co_await backend->table_changed().wait(ticket);
  }
}

// Publishes how an admitted open ended, however it ends: an open abandoned (cancelled) before it could say
// counts as failed, so that no repeated open waits on it for ever.
class OpenEndNotice {
 public:
  OpenEndNotice(std::shared_ptr<OciBackend> backend, Uuid id, std::shared_ptr<WorkspaceTable::OpenEnd> end)
      : backend_(std::move(backend)), id_(id), end_(std::move(end)) {}
  OpenEndNotice(const OpenEndNotice&) = delete;
  OpenEndNotice& operator=(const OpenEndNotice&) = delete;
  ~OpenEndNotice() {
    if (!told_) {
      backend_->end_open(id_, end_, std::make_exception_ptr(BackendError::process(fmt::format(
                                  "the open of workspace {} was abandoned before it ended", id_.to_string()))));
    }
  }
  void ended(std::exception_ptr failure) {
    told_ = true;
    backend_->end_open(id_, end_, std::move(failure));
  }

 private:
  std::shared_ptr<OciBackend> backend_;
  Uuid id_;
  std::shared_ptr<WorkspaceTable::OpenEnd> end_;
  bool told_ = false;
};

// Ends a repeated open's look at a live workspace's container (WorkspaceTable::looking), however the open
// leaves it: `end` says whether the exit scan took the workspace meanwhile.
class LookAtLive {
 public:
  LookAtLive(std::shared_ptr<OciBackend> backend, Uuid id, std::shared_ptr<WorkspaceTable::Look> look)
      : backend_(std::move(backend)), id_(id), look_(std::move(look)) {}
  LookAtLive(const LookAtLive&) = delete;
  LookAtLive& operator=(const LookAtLive&) = delete;
  ~LookAtLive() { end(); }
  // Checked and ended under one lock, so that the exit scan either took the workspace before it or finds no
  // look of this open to mark.
  bool end() {
    if (!look_) return false;
    const bool exited = backend_->with_table([&](WorkspaceTable& t) { return t.look_ended(id_, look_); });
    look_ = nullptr;
    return exited;
  }

 private:
  std::shared_ptr<OciBackend> backend_;
  Uuid id_;
  std::shared_ptr<WorkspaceTable::Look> look_;
};

// Everything after the admission: the image, the bundle, the runtime's create and start, and the table update.
asio::awaitable<void> build_admitted_workspace(std::shared_ptr<OciBackend> backend, OpenRequest request) {
  const Uuid id = request.workspace;
  const auto& settings = backend->settings();
  const std::string name = container_name(id);

  // The hold comes before the cache is looked at, so that eviction never takes an image this open will use.
  if (settings.images_dir && request.image) backend->hold_image(id, image_cache_key(*request.image));

  std::exception_ptr failure;
  stdfs::path lower;
  try {
    lower = co_await choose_lower(backend, request);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    backend->release_image_hold(id);
    backend->clear_opening_state(id);
    std::rethrow_exception(failure);
  }

  stdfs::path bundle;
  try {
    bundle = co_await prepare_bundle(backend, id, lower, request);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // No container yet: the teardown from the bundle's removal on. A cancelled open awaits nothing more; its
    // bundle is left to the leftover sweep, and so, as for a bundle still mounted, is the image hold.
    if (async::is_cancellation(failure)) {
      BundleRemoval unknown;
      unknown.still_mounted = true;
      release_after_bundle(*backend, id, unknown);
    } else {
      co_await remove_bundle_and_release(backend, id);
    }
    backend->clear_opening_state(id);
    std::rethrow_exception(failure);
  }

  try {
    co_await create_container(settings.runtime, bundle, name);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The runtime may have registered the container before it failed (or was killed at its deadline): a
    // container left so would hold its name until the daemon's next start.
    co_await undo_runtime_failure(backend, id, "create", error_message(failure));
    std::rethrow_exception(failure);
  }
  // The daemon's own record of the container, for a teardown after the runtime has lost its state.
  if (auto init = read_init_pid(bundle)) {
    if (auto record = record_container(*init, name, backend->asked_cgroup(id), bundle / "rootfs")) {
      keep_init_record(bundle, *record);
      backend->record_container(id, std::move(*record));
    }
  }

  if (request.policy && request.policy->net.kind == proto::NetPolicy::Kind::Allowlist) {
    co_await shape_egress(backend, id, bundle, request.policy->net.endpoints);
  }

  std::string start_error;
  try {
    co_await start_container(settings.runtime, name);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    start_error = e.what();
  }
  if (failure) {
    co_await undo_runtime_failure(backend, id, "start", start_error);
    std::rethrow_exception(failure);
  }

  const bool closed_meanwhile =
      backend->with_table([&](WorkspaceTable& t) { return t.opened(id) == WorkspaceTable::Stage::closing; });
  if (closed_meanwhile) {
    log::info(target, "workspace was closed while opening; tearing it down", {{"workspace", id.to_string()}});
    const OciBackend::TeardownEnd end = co_await teardown_container(backend, id);
    backend->forget_workspace(id, end);
    co_return;
  }
  log::info(target, "workspace container started",
            {{"workspace", id.to_string()}, {"runtime", runtime_program(settings.runtime)}});
}

}  // namespace

asio::awaitable<void> open_container_workspace(std::shared_ptr<OciBackend> backend, OpenRequest request) {
  const Uuid id = request.workspace;
  const auto& settings = backend->settings();
  const std::string name = container_name(id);

  // Admission, repeated until the workspace is new, already here, or refused.
  std::shared_ptr<WorkspaceTable::OpenEnd> under_way;
  std::shared_ptr<WorkspaceTable::Look> look;
  // Whether this open builds anew a workspace whose container had exited.
  bool rebuilding = false;
  // Whether this open has tried once to delete a container an earlier teardown could not start the runtime for.
  bool retried_stranded = false;
  for (;;) {
    auto ticket = backend->table_changed().prepare();
    const Admission admission = backend->with_table([&](WorkspaceTable& t) {
      const Admission a = t.opening(id, !retried_stranded);
      // This open's own end when admitted; the one under way when repeated.
      under_way = a == Admission::admitted || a == Admission::repeated ? t.open_under_way(id) : nullptr;
      // Repeated with no open under way: live, and this open looks at its container.
      look = a == Admission::repeated && !under_way ? t.looking(id) : nullptr;
      return a;
    });
    if (admission == Admission::admitted) break;
    if (admission == Admission::tear_down_first) {
      retried_stranded = true;
      log::info(target, "re-open found the container of an earlier teardown not deleted; deleting it first",
                {{"workspace", id.to_string()}});
      const OciBackend::TeardownEnd end = co_await teardown_container(backend, id);
      backend->forget_workspace(id, end);
      continue;
    }
    // A close requested of this open ended with its refusal.
    if (admission == Admission::wedged || admission == Admission::full || admission == Admission::stranded) {
      backend->table_changed().notify_all();
    }
    if (admission == Admission::stranded) {
      throw BackendError::process(fmt::format(
          "workspace {} cannot be re-opened yet: the runtime could not be started to delete the container of its "
          "earlier teardown; the next close or open of it tries again",
          id.to_string()));
    }
    if (admission == Admission::wedged) {
      throw BackendError::process(fmt::format(
          "workspace {} is wedged from a prior teardown that could not reap its container; it is retained for the "
          "next reconcile and cannot be re-opened yet",
          id.to_string()));
    }
    if (admission == Admission::full) {
      throw BackendError::process(fmt::format(
          "refusing to open workspace {}: the host is at its {}-workspace capacity; the control plane should "
          "reschedule or free a workspace first",
          id.to_string(), container_capacity));
    }
    if (admission == Admission::wait_for_close) {
      co_await backend->table_changed().wait(ticket);
      continue;
    }
    // Already opening: this open's answer is that open's, once it is known.
    if (under_way) {
      co_await outcome_of_open_under_way(backend, std::move(under_way));
      co_return;
    }
    // Already live. A close that takes it before this open's look ends came later and wins: the open answers
    // with nothing done. The exit scan taking it (its container dead) leaves this open the last request: it
    // waits for that teardown and builds the workspace again, as one that found it closing at its admission does.
    if (!look) co_return;
    LookAtLive looking(backend, id, std::move(look));
    const ContainerLiveness liveness = co_await container_is_alive(settings.runtime, name);
    // Torn down or left wedged, the admission below answers for it (a wedged one refuses this open).
    std::optional<bool> torn_down;
    if (liveness == ContainerLiveness::Gone) torn_down = co_await handle_container_exit(backend, id, true);
    const bool taken_by_the_scan = looking.end();
    if (!torn_down && !taken_by_the_scan) co_return;
    rebuilding = true;
  }
  // Said only once it happens: a teardown that left the workspace wedged has the open refused above.
  if (rebuilding) {
    log::info(target, "re-open found the container exited; rebuilding it", {{"workspace", id.to_string()}});
  }

  OpenEndNotice notice(backend, id, std::move(under_way));
  auto built = co_await async::attempt(build_admitted_workspace(backend, std::move(request)));
  notice.ended(built.error);
  if (built.failed()) std::rethrow_exception(built.error);
}

}  // namespace wardend::sandbox::oci
