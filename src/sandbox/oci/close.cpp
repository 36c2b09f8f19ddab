#include "sandbox/oci/close.hpp"

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/async/blocking.hpp"
#include "base/async/wait.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "sandbox/backend.hpp"
#include "sandbox/diskquota.hpp"
#include "sandbox/egress/wiring.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/persistent.hpp"
#include "sandbox/oci/runtime.hpp"
#include "sandbox/oci/state.hpp"
#include "sandbox/oci/sweep.hpp"
#include "sandbox/oci/userns.hpp"

namespace wardend::sandbox::oci {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = targets::oci;

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// One umount run to its end.
asio::awaitable<process::RunResult> run_umount(std::vector<std::string> args) {
  process::Invocation invocation;
  invocation.argv.emplace_back("umount");
  for (auto& arg : args) invocation.argv.push_back(std::move(arg));
  auto run = co_await process::run(std::move(invocation));
  co_return run;
}

// One plain unmount of `mount` and, when it fails, one lazy one whose outcome does not matter.
asio::awaitable<void> unmount_bundle_mount(std::filesystem::path mount) {
  std::vector<std::string> args{mount.string()};
  auto plain = co_await run_umount(std::move(args));
  if (!plain.output) {
    log::warn(target, "cannot run umount", {{"error", plain.failure}, {"mount", mount}});
    co_return;
  }
  if (plain.succeeded()) co_return;
  log::debug(target, "lazy-unmounting a busy bundle mount", {{"mount", mount}, {"detail", plain.detail()}});
  std::vector<std::string> lazy{"-l", mount.string()};
  co_await run_umount(std::move(lazy));
}

// The removal of a bundle tree on the blocking pool (a copied root filesystem can be large): 0, or the errno.
asio::awaitable<int> remove_bundle_tree(std::filesystem::path bundle) {
  auto remove = [bundle]() -> int {
    try {
      return fs::remove_tree(bundle) ? 0 : ENOENT;
    } catch (const fs::OsError& e) {
      return e.errnum();
    }
  };
  int err = co_await async::run_blocking_to_end(std::move(remove));
  co_return err;
}

// The host resources a deleted container gave back, in their order. The image hold stays with a bundle that
// could not be removed because something is still mounted on it: its lower layer is that image.
void release_workspace_resources(OciBackend& backend, Uuid workspace, bool bundle_unmounted) {
  if (bundle_unmounted) backend.release_image_hold(workspace);
  clear_disk_quota(backend.quota_mutex(), backend.quota_table(), backend.settings().bundles_dir, workspace);
  release_userns_base(backend, workspace);
}

}  // namespace

std::string decode_mountinfo_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal_digit(field[i + 1]) && is_octal_digit(field[i + 2]) &&
        is_octal_digit(field[i + 3])) {
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xff) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool mountinfo_lists(std::string_view mountinfo, const std::string& canonical) {
  while (!mountinfo.empty()) {
    auto end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view{} : mountinfo.substr(end + 1);
    // Fields split at single spaces; the fifth is the mount point.
    std::size_t start = 0;
    std::string_view fifth;
    int index = 0;
    bool found = false;
    while (index < 5) {
      auto space = line.find(' ', start);
      std::size_t length = space == std::string_view::npos ? std::string_view::npos : space - start;
      std::string_view field = line.substr(start, length);
      if (++index == 5) {
        fifth = field;
        found = true;
        break;
      }
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
    if (found && decode_mountinfo_field(fifth) == canonical) return true;
  }
  return false;
}

bool is_mount_point(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  std::string mountinfo;
  try {
    mountinfo = fs::read_file("/proc/self/mountinfo");
  } catch (const std::exception&) {
    return true;
  }
  return mountinfo_lists(mountinfo, canonical.string());
}

asio::awaitable<bool> remove_bundle(std::filesystem::path bundle) {
  const std::filesystem::path mounts[] = {bundle / "rootfs", bundle / "idlower"};
  for (const auto& mount : mounts) {
    if (is_mount_point(mount)) co_await unmount_bundle_mount(mount);
  }
  if (is_mount_point(mounts[0]) || is_mount_point(mounts[1])) {
    log::error(target,
               "refusing to delete a still-mounted bundle: removing it would delete the SHARED image underneath and "
               "break every other workspace on this host",
               {{"report_name", "daemon.bundle_still_mounted"}, {"bundle", bundle}});
    co_return false;
  }
  int err = co_await remove_bundle_tree(bundle);
  if (err != 0) {
    log::debug(target, "could not remove the bundle", {{"error", fs::describe_os_error(err)}, {"bundle", bundle}});
  }
  co_return true;
}

asio::awaitable<bool> teardown_container(std::shared_ptr<OciBackend> backend, Uuid workspace) {
  // Arguments of the coroutines below are named first: g++ 12 mishandles temporaries handed to a coroutine.
  egress::EgressTableRef egress = backend->egress_table();
  co_await egress::release_workspace_egress(egress, workspace);
  std::exception_ptr failure;
  std::string name = container_name(workspace);
  try {
    co_await delete_container(backend->settings().runtime, name);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    log::error(target,
               "container delete failed during teardown; retaining the image hold and bundle so a still-live "
               "container's lower layer cannot be evicted — leaked until reconcile",
               {{"report_name", "daemon.container_teardown_delete_failed"},
                {"workspace", workspace.to_string()},
                {"error", error_message(failure)}});
    co_return false;
  }
  std::filesystem::path bundle = workspace_id_string(backend->settings().bundles_dir, workspace);
  bool unmounted = co_await remove_bundle(bundle);
  release_workspace_resources(*backend, workspace, unmounted);
  co_return true;
}

asio::awaitable<void> close_container_workspace(std::shared_ptr<OciBackend> backend, Uuid workspace) {
  bool torn_down = co_await teardown_container(backend, workspace);
  backend->forget_workspace(workspace, torn_down);
  if (!torn_down) {
    throw BackendError::process(fmt::format(
        "workspace {} could not be fully torn down; its container may be wedged and is retained for the next "
        "reconcile",
        workspace.to_string()));
  }
  log::info(target, "workspace container removed", {{"workspace", workspace.to_string()}});
}

asio::awaitable<bool> handle_container_exit(std::shared_ptr<OciBackend> backend, Uuid workspace) {
  if (backend->remove_live_workspace(workspace) != 0) co_return false;
  log::error(target,
             "the workspace container exited underneath the daemon (OOM kill, crash, or an out-of-band kill); "
             "tearing it down so the relay drops it and the next connect rebuilds it",
             {{"report_name", "daemon.workspace_exited"}, {"workspace", workspace.to_string()}});
  bool torn_down = co_await teardown_container(backend, workspace);
  backend->forget_workspace(workspace, torn_down);
  co_return true;
}

asio::awaitable<void> sweep_leftovers_at_stop(std::shared_ptr<OciBackend> backend) {
  co_await reap_orphans(backend->settings().bundles_dir, backend->settings().runtime);
}

}  // namespace wardend::sandbox::oci
