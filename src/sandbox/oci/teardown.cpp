#include "sandbox/oci/teardown.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async/blocking.hpp"
#include "base/async/time.hpp"
#include "base/async/wait.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "sandbox/diskquota.hpp"
#include "sandbox/egress/wiring.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/mounts.hpp"
#include "sandbox/oci/persistent.hpp"
#include "sandbox/oci/recorded.hpp"
#include "sandbox/oci/runtime.hpp"
#include "sandbox/oci/state.hpp"
#include "sandbox/oci/userns.hpp"

namespace wardend::sandbox::oci {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = targets::oci;

// Mounts stacked on one point are taken off one plain unmount at a time; a point that still reads as mounted
// after this many is left to the refusal below.
constexpr int max_unmount_rounds = 8;

// The bundle's own mounts that its removal unmounts by name; the binds staged beside them are detached whole
// (mounts.hpp).
constexpr std::string_view root_filesystem = "rootfs";
constexpr std::string_view idmapped_lower = "idlower";

// One umount run to its end.
asio::awaitable<process::RunResult> run_umount(std::vector<std::string> args) {
  process::Invocation invocation;
  invocation.argv.emplace_back("umount");
  for (auto& arg : args) invocation.argv.push_back(std::move(arg));
  auto run = co_await process::run(std::move(invocation));
  co_return run;
}

// Whether the bundle's "rootfs" or "idlower" at `path` is mounted. A symbolic link there is no mount of the
// bundle's, whatever it points at: that is not ours to unmount, and the removal takes the link alone.
bool is_bundle_mount(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return false;
  return is_mount_point(path);
}

// Plain unmounts of `mount` while it stays a mount point and, when one fails, one lazy detach whose outcome
// does not matter: whether something is still mounted is looked at afterwards.
asio::awaitable<void> unmount_bundle_mount(std::filesystem::path mount) {
  for (int round = 0; round < max_unmount_rounds && is_bundle_mount(mount); ++round) {
    std::vector<std::string> args{mount.string()};
    auto plain = co_await run_umount(std::move(args));
    if (!plain.output) {
      log::warn(target, "cannot run umount", {{"error", plain.failure}, {"mount", mount}});
      co_return;
    }
    if (plain.succeeded()) continue;
    log::debug(target, "lazy-unmounting a busy bundle mount", {{"mount", mount}, {"detail", plain.detail()}});
    std::vector<std::string> lazy{"-l", mount.string()};
    co_await run_umount(std::move(lazy));
    co_return;
  }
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

// Paths for one line of a message, each quoted.
std::string quoted_list(const std::vector<std::filesystem::path>& paths) {
  std::string text;
  for (const auto& path : paths) {
    if (!text.empty()) text += ", ";
    text += fs::quote_path(path);
  }
  return text;
}

}  // namespace

std::vector<std::string> mountinfo_points(std::string_view mountinfo) {
  std::vector<std::string> points;
  while (!mountinfo.empty()) {
    auto end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view{} : mountinfo.substr(end + 1);
    // Fields split at single spaces; the fifth is the mount point.
    std::size_t start = 0;
    int index = 0;
    while (index < 5) {
      auto space = line.find(' ', start);
      std::size_t length = space == std::string_view::npos ? std::string_view::npos : space - start;
      std::string_view field = line.substr(start, length);
      if (++index == 5) {
        points.push_back(decode_mountinfo_field(field));
        break;
      }
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
  }
  return points;
}

bool mountinfo_lists(std::string_view mountinfo, const std::string& canonical) {
  const auto points = mountinfo_points(mountinfo);
  return std::find(points.begin(), points.end(), canonical) != points.end();
}

std::vector<std::string> mountinfo_points_beneath(std::string_view mountinfo, const std::string& canonical) {
  const std::string prefix = canonical.ends_with('/') ? canonical : canonical + "/";
  std::vector<std::string> beneath;
  for (auto& point : mountinfo_points(mountinfo)) {
    if ((point == canonical || point.starts_with(prefix)) &&
        std::find(beneath.begin(), beneath.end(), point) == beneath.end()) {
      beneath.push_back(std::move(point));
    }
  }
  return beneath;
}

std::optional<std::vector<std::filesystem::path>> mount_points_beneath(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::filesystem::path>{};
    return std::nullopt;
  }
  std::string mountinfo;
  try {
    mountinfo = fs::read_file("/proc/self/mountinfo");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<std::filesystem::path> points;
  for (auto& point : mountinfo_points_beneath(mountinfo, canonical.string())) points.emplace_back(std::move(point));
  return points;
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

bool bundle_removal_unmounts(const std::filesystem::path& in_bundle) {
  for (const auto& part : in_bundle.lexically_normal()) {
    if (part.empty() || part == ".") continue;
    return part == root_filesystem || part == idmapped_lower || part == staged_binds_dir;
  }
  return false;
}

asio::awaitable<BundleRemoval> remove_bundle(std::filesystem::path bundle) {
  const std::filesystem::path mounts[] = {bundle / root_filesystem, bundle / idmapped_lower};
  for (const auto& mount : mounts) co_await unmount_bundle_mount(mount);
  // The host binds staged for the runtime are the daemon's too; their sources are the operator's, never deleted.
  unmount_staged_binds(bundle);
  BundleRemoval removal;
  if (is_bundle_mount(mounts[0]) || is_bundle_mount(mounts[1])) {
    log::error(target,
               "refusing to delete a still-mounted bundle: removing it would delete the SHARED image underneath and "
               "break every other workspace on this host",
               {{"report_name", "daemon.bundle_still_mounted"}, {"bundle", bundle}});
    removal.still_mounted = true;
    co_return removal;
  }
  // Any other mount in the bundle is none of the daemon's making: the tree stays whole and the mount is named,
  // rather than emptied around it (the walk would stop at it halfway, after deleting what came first).
  if (auto others = mount_points_beneath(bundle); others && !others->empty()) {
    removal.left = fmt::format("a mount stands in it at {}", quoted_list(*others));
    log::warn(target, "could not remove the bundle", {{"error", *removal.left}, {"bundle", bundle}});
    co_return removal;
  }
  int err = co_await remove_bundle_tree(bundle);
  if (err == ENOENT) {
    log::debug(target, "could not remove the bundle", {{"error", fs::describe_os_error(err)}, {"bundle", bundle}});
  } else if (err != 0) {
    log::warn(target, "could not remove the bundle", {{"error", fs::describe_os_error(err)}, {"bundle", bundle}});
    removal.left = fs::describe_os_error(err);
  }
  co_return removal;
}

void release_after_bundle(OciBackend& backend, Uuid workspace, const BundleRemoval& removal) {
  // A bundle still mounted keeps the image under it held: its lower layer is that image.
  if (!removal.still_mounted) backend.release_image_hold(workspace);
  clear_disk_quota(backend.quota_mutex(), backend.quota_table(), backend.settings().bundles_dir, workspace);
  release_userns_base(backend, workspace);
}

asio::awaitable<BundleRemoval> remove_bundle_and_release(std::shared_ptr<OciBackend> backend, Uuid workspace) {
  std::filesystem::path bundle = workspace_id_string(backend->settings().bundles_dir, workspace);
  BundleRemoval removal = co_await remove_bundle(bundle);
  release_after_bundle(*backend, workspace, removal);
  co_return removal;
}

asio::awaitable<Teardown> take_container_down(std::shared_ptr<OciBackend> backend, Uuid workspace,
                                              RefusedDelete refused) {
  // Arguments of the coroutines below are named first: g++ 12 freed temporaries handed to a coroutine twice
  // (rule 3 of base/async/README.md).
  egress::EgressTableRef egress = backend->egress_table();
  co_await egress::release_workspace_egress(egress, workspace);
  const RuntimeKind runtime = backend->settings().runtime;
  std::string name = container_name(workspace);
  Deletion deleted = co_await try_delete_container(runtime, name);
  // A runtime that could not be started said nothing of the container: descriptors or the program may be back
  // a moment later.
  for (const auto pause : delete_start_retry_pauses) {
    if (deleted.outcome != Deletion::Outcome::not_started) break;
    log::warn(target, "cannot start the runtime to delete a container; trying again",
              {{"workspace", workspace.to_string()},
               {"error", deleted.error},
               {"retry_in_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()}});
    co_await async::sleep_for(pause);
    deleted = co_await try_delete_container(runtime, name);
  }
  if (deleted.outcome == Deletion::Outcome::not_started) {
    Teardown kept;
    kept.not_started = std::move(deleted.error);
    co_return kept;
  }
  if (deleted.outcome == Deletion::Outcome::refused) {
    bool gone = false;
    if (refused == RefusedDelete::ask_state) {
      const ContainerLiveness liveness = co_await container_is_alive(runtime, name);
      gone = liveness == ContainerLiveness::Gone;
    }
    if (!gone) {
      Teardown kept;
      kept.refused = std::move(deleted.error);
      co_return kept;
    }
  }
  Teardown outcome;
  // A runtime whose state of the container had vanished deleted nothing: what the daemon recorded goes now.
  // Its init's pidfd ends the container (it has a PID namespace of its own); a cgroup another workspace still
  // uses holds that workspace's processes too, and is left to the last of them.
  auto record = backend->take_recorded_container(workspace);
  std::vector<std::filesystem::path> recorded_cgroups;
  if (record) recorded_cgroups = std::move(record->cgroups);
  recorded_cgroups = backend->leave_cgroup(workspace, std::move(recorded_cgroups));
  if (record) {
    RecordedContainer recorded = std::move(*record);  // named: rule 3 of base/async/README.md
    recorded.cgroups = std::move(recorded_cgroups);
    outcome.left = co_await end_recorded_container(std::move(recorded), name);
  }
  BundleRemoval removal = co_await remove_bundle_and_release(backend, workspace);
  if (removal.still_mounted && !outcome.left) outcome.left = "a mount still stands in its bundle";
  if (removal.left && !outcome.left) outcome.left = fmt::format("its bundle could not be removed: {}", *removal.left);
  co_return outcome;
}

}  // namespace wardend::sandbox::oci
