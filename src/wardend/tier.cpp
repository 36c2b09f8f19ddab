#include "wardend/tier.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/log.hpp"
#include "sandbox/host_probe.hpp"
#include "sandbox/oci/bundle.hpp"
#include "sandbox/oci/container_probe.hpp"
#include "sandbox/runtime_probe.hpp"

namespace wardend {
namespace {

namespace oci = sandbox::oci;

constexpr std::string_view target = "wardend::run";

std::string os_text(const std::error_code& ec) { return fs::describe_os_error(ec.value()); }

}  // namespace

std::optional<ClosedDir> first_impassable_ancestor(const std::filesystem::path& dir) {
  std::error_code ec;
  auto real = std::filesystem::canonical(dir, ec);
  if (ec) real = std::filesystem::absolute(dir, ec);
  std::filesystem::path at = real.root_path();
  for (const auto& part : real.relative_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
      return ClosedDir{at, static_cast<mode_t>(st.st_mode & 07777)};
    }
    at /= part;
  }
  return std::nullopt;
}

sandbox::PortSource port_source_of(const WorkspacePort& port) {
  if (const auto* fixed = std::get_if<FixedPort>(&port)) return sandbox::PortSource::fixed(fixed->port);
  if (const auto* range = std::get_if<cli::PortRange>(&port)) return sandbox::PortSource::range(range->start, range->end);
  return sandbox::PortSource::none();
}

TierChoice choose_tier(const RunSettings& s, const TierHost& host) {
  // 1. The root filesystem: the operator's directory, or an empty one under the image cache when only pulled
  //    images are run.
  std::filesystem::path rootfs;
  if (s.workspace_rootfs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*s.workspace_rootfs, ec)) {
      log::warn(target, "the configured workspace rootfs is not a directory; falling back to BARE PROCESSES with no isolation",
                {{"rootfs", *s.workspace_rootfs}});
      return ProcessTierChoice{s.workspace_command};
    }
    rootfs = *s.workspace_rootfs;
  } else if (s.images_dir) {
    rootfs = *s.images_dir / "default-empty";
  } else {
    log::warn(target,
              "neither a workspace rootfs nor an image cache is configured; running workspaces as BARE PROCESSES with "
              "no isolation. Pass --workspace-rootfs or --enable-image-pull to use the container tier.");
    return ProcessTierChoice{s.workspace_command};
  }
  // 2. The OCI runtime.
  auto runtime = sandbox::find_runtime();
  if (!runtime) {
    log::warn(target,
              "no OCI runtime found on PATH (looked for crun and runc); running workspaces as BARE PROCESSES with no "
              "isolation");
    return ProcessTierChoice{s.workspace_command};
  }
  // 3. The command every container runs.
  if (!s.workspace_command) {
    log::warn(target, "no workspace command configured; opens will be refused");
    return ProcessTierChoice{std::nullopt};
  }

  if (!host.container_tier_lock) {
    log::warn(target,
              "the container tier has no place for its host lock; running workspaces as BARE PROCESSES with no "
              "isolation. Set XDG_RUNTIME_DIR to a directory of this user's to use the container tier.",
              {{"reason", no_container_tier_lock_place()}});
    return ProcessTierChoice{s.workspace_command};
  }
  // The mapped roots of user-namespaced containers walk down to their bundles as ordinary host users: a
  // directory above the data directory that others cannot pass would fail every open with no word of why.
  if (s.userns) {
    if (auto closed = first_impassable_ancestor(s.data_dir)) {
      throw Error(fmt::format(
          "refusing to start with --userns: {} (mode {:04o}) does not let other users pass, and the containers' "
          "mapped roots, ordinary host users, must pass it to reach their bundles under {}. Let others pass it "
          "(chmod o+x {}) or choose a --data-dir whose parent directories all do.",
          closed->dir.native(), closed->mode, s.data_dir.native(), closed->dir.native()));
    }
  }

  // The container tier from here on, and only for the daemon that holds it on this host: the probes below
  // already touch the host's shared objects (the workspace cgroup parent).
  auto host_lock = acquire_container_tier_lock(*host.container_tier_lock, s.data_dir);
  // Before the fallback root filesystem and the probes make anything in them with the umask's modes.
  with_context("failed to prepare the container tier's directories",
               [&] { oci::restrict_tier_dirs(s.bundles_dir, s.images_dir, s.userns); });
  oci::OciSettings o;
  o.runtime = *runtime;
  o.bundles_dir = s.bundles_dir;
  o.rootfs = rootfs;
  o.command = *s.workspace_command;
  o.init_path = s.init_path;
  o.allow_open_net = s.allow_open_net;
  if (s.disk_limit) o.disk_limit = oci::DiskLimit{s.disk_limit->bytes, s.disk_limit->inodes};
  if (s.images_dir) o.images_dir = *s.images_dir;

  // Root's daemon is what the tier is built for. Another user's runtime runs rootless, and every open needs
  // what such a daemon may not have (a user namespace at all, one that maps the workspaces' ids, the mapped
  // group on each bundle): whether it can make a container, with the options given, is found out by making one
  // now, not by every open failing later.
  if (::geteuid() != 0) {
    if (auto why = oci::probe_container(o, s.userns)) {
      log::warn(target,
                "cannot make a container as this user; running workspaces as BARE PROCESSES with no isolation. Run "
                "the daemon as root to use the container tier.",
                {{"uid", static_cast<std::uint64_t>(::geteuid())}, {"userns", s.userns}, {"reason", *why}});
      return ProcessTierChoice{s.workspace_command};
    }
  }

  // 4.
  std::error_code ec;
  std::filesystem::create_directories(rootfs, ec);
  if (ec) log::warn(target, "cannot prepare the fallback rootfs", {{"error", os_text(ec)}, {"rootfs", rootfs}});

  // 5. (the quota table itself is rebuilt from the bundles by the tier's state when it is made)
  sandbox::HostProbe probe({.cgroup_root = host.cgroup_root, .bundles_dir = s.bundles_dir});
  o.project_quotas_unavailable = probe.quotas_unavailable();

  // 6.
  auto bases = oci::seed_userns_bases(s.bundles_dir);

  // 7.
  o.cgroups_unusable = probe.cgroups_unusable();
  o.egress_tools_missing = probe.egress_tools_missing();

  // 8.
  if (o.images_dir) {
    std::filesystem::create_directories(*o.images_dir, ec);
    if (ec) log::warn(target, "cannot create the image cache", {{"error", os_text(ec)}, {"cache", *o.images_dir}});
  }

  // 9.
  if (s.workspace_mount_root) {
    auto root = std::filesystem::canonical(*s.workspace_mount_root, ec);
    if (ec) {
      log::warn(target, "the configured mount root does not resolve; host mounts stay DISABLED",
                {{"error", os_text(ec)}, {"root", *s.workspace_mount_root}});
    } else {
      o.mount_root = std::move(root);
    }
  }

  // 10.
  o.userns_mode = s.userns ? oci::choose_userns_mode(host.etc) : oci::UsernsMode::off;

  // 11.
  log::info(target, "workspaces will run as containers",
            {{"runtime", sandbox::runtime_name(*runtime)},
             {"limits", !o.cgroups_unusable},
             {"disk_limited", o.disk_limit.has_value()},
             {"user_namespace", s.userns},
             {"init", o.init_path.has_value()}});
  return ContainerTierChoice{std::move(o), std::move(bases), std::move(host_lock)};
}

WorkspaceTier build_workspace_backend(const RunSettings& s) {
  auto choice = choose_tier(s);
  if (auto* container = std::get_if<ContainerTierChoice>(&choice)) {
    return {std::move(container->host_lock),
            sandbox::make_oci_backend(std::move(container->settings), std::move(container->userns_bases))};
  }
  // A keeper can be killed by the workspace it keeps; what it kept then comes to the daemon, which ends it at
  // the workspace's close and at its own stop, instead of to the host's init, where it would run on.
  if (!process::become_child_subreaper()) {
    const int error = errno;
    log::warn(target, "could not become a child subreaper; a workspace that kills its keeper may outlive its close",
              {{"error", fs::describe_os_error(error)}});
  }
  return {std::nullopt, sandbox::make_process_backend(std::get<ProcessTierChoice>(choice).command, s.workspace_root,
                                                      port_source_of(s.workspace_port))};
}

}  // namespace wardend
