#include "wardend/run_settings.hpp"

#include "base/clock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sandbox/oci/mountinfo.hpp"
#include "sandbox/oci/mounts.hpp"
#include "sandbox/oci/sweep.hpp"
#include "sandbox/runtime_probe.hpp"
#include "wardend/home.hpp"

namespace wardend {
namespace {

std::string shown(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

[[noreturn]] void throw_os(std::string message, const std::error_code& ec) {
  throw Error(std::move(message), std::make_exception_ptr(std::system_error(ec)));
}

// By path, and as the directories the file systems hold: a bind mount of one of them (or of a directory that
// holds it) inside or as the other is the same tree under another name.
bool overlaps(const std::filesystem::path& a, const std::filesystem::path& b,
              const sandbox::oci::MountFilter& passed_over = {}) {
  return paths_overlap(a, b) || sandbox::oci::dirs_overlap(a, b, passed_over);
}

std::optional<std::filesystem::path> own_executable(std::error_code& ec) {
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

std::optional<DiskLimit> disk_limit_for(std::uint64_t gib) {
  if (gib == 0) return std::nullopt;
  return DiskLimit{saturating_mul(gib, std::uint64_t{1} << 30), saturating_mul(gib, 50000)};
}

bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (ia->empty() || ib->empty()) break;  // a trailing separator ends the components
    if (*ia != *ib) return false;
  }
  return true;
}

void check_mount_root(const std::filesystem::path& mount_root, const std::filesystem::path& data_dir,
                      const std::optional<std::filesystem::path>& workspace_rootfs,
                      const std::optional<std::filesystem::path>& executable) {
  std::error_code ec;
  auto root = std::filesystem::canonical(mount_root, ec);
  if (ec) {
    // Without a resolved root the overlap cannot be ruled out, and a wrong guess exposes the identity key.
    throw Error(fmt::format("refusing to start: --workspace-mount-root {} cannot be resolved — create it or fix the "
                            "path",
                            shown(mount_root)),
                std::make_exception_ptr(std::system_error(ec)));
  }
  // A kernel file system holds the kernel's settings and devices (core_pattern, say), whatever its path.
  if (fs::UniqueFd fd(::open(root.c_str(), O_PATH | O_CLOEXEC)); fd) {
    if (auto kernel = sandbox::oci::kernel_file_system(fd.get())) {
      throw Error(fmt::format(
          "refusing to start: --workspace-mount-root {} is on {}, a kernel file system. A workspace bind-mount could "
          "then change the kernel's settings or reach its devices. Point --workspace-mount-root at a separate host "
          "tree.",
          shown(root), *kernel));
    }
  }
  std::filesystem::create_directories(data_dir, ec);
  if (ec) throw_os(fmt::format("failed to create the data dir {}", shown(data_dir)), ec);
  auto data = std::filesystem::canonical(data_dir, ec);
  if (ec) throw_os(fmt::format("failed to canonicalize the data dir {}", shown(data_dir)), ec);
  // A crashed run's bundles still hold their mounts (staged host binds among them, one perhaps of the mount root
  // itself): the start's sweep takes them down before any workspace runs.
  const std::filesystem::path bundles = data / "bundles";
  auto leftover = [&bundles](const sandbox::oci::MountEntry& entry) {
    return sandbox::oci::path_is_within(entry.point, bundles.native()) &&
           sandbox::oci::sweep_unmounts(std::filesystem::path(entry.point).lexically_relative(bundles));
  };
  if (overlaps(root, data, leftover)) {
    throw Error(fmt::format(
        "refusing to start: --workspace-mount-root {} overlaps the data dir {}. A workspace bind-mount could then "
        "reach the daemon's identity key or another workspace's files. Point --workspace-mount-root at a separate "
        "host tree.",
        shown(root), shown(data)));
  }
  // A root filesystem that does not resolve is no directory: the container tier is not chosen over it.
  if (workspace_rootfs) {
    auto rootfs = std::filesystem::canonical(*workspace_rootfs, ec);
    if (!ec && overlaps(root, rootfs)) {
      throw Error(fmt::format(
          "refusing to start: --workspace-mount-root {} overlaps the workspace rootfs {}. A workspace bind-mount "
          "could then change what every later workspace runs. Point --workspace-mount-root at a separate host tree.",
          shown(root), shown(rootfs)));
    }
  }
  // The executable is bound into every container as its init, and is what the host runs as root at the next
  // start: its whole directory is kept out, since a replacement is made beside it and renamed over it.
  if (executable && executable->has_parent_path()) {
    auto program_dir = std::filesystem::canonical(executable->parent_path(), ec);
    if (!ec && overlaps(root, program_dir)) {
      throw Error(fmt::format(
          "refusing to start: --workspace-mount-root {} overlaps {}, the directory of the daemon's own executable. "
          "A workspace bind-mount could then replace the init of every later workspace and the program the host "
          "starts as root. Point --workspace-mount-root at a separate host tree.",
          shown(root), shown(program_dir)));
    }
  }
}

RunSettings build_run_settings(const cli::Run& run, std::shared_ptr<ReportQueue> reports) {
  RunSettings s;
  std::error_code exe_ec;
  s.init_path = own_executable(exe_ec);
  if (run.workspace_mount_root) {
    check_mount_root(*run.workspace_mount_root, run.data_dir, run.workspace_rootfs, s.init_path);
  }
  s.relay_url = run.relay_url;
  s.data_dir = run.data_dir;
  s.bundles_dir = join_component(run.data_dir, "bundles");
  if (run.userns) {
    s.userns = sandbox::probe_userns();
    if (!s.userns) {
      log::warn("wardend",
                "--userns/DEAMON_USERNS was requested but this host cannot create user namespaces (check `sysctl "
                "user.max_user_namespaces` and any container or LSM confinement of the daemon); workspaces will run "
                "ROOTFUL with masked paths instead. The default isolation still applies, but the extra "
                "user-namespace hardening is NOT active.");
    }
  }
  if (run.workspace_runtime) {
    s.workspace_command = std::vector<std::string>{shown(join_component(*run.workspace_runtime, "start.sh"))};
  } else {
    s.workspace_command = run.workspace_command;
  }
  if (run.enable_image_pull) s.images_dir = join_component(run.data_dir, "images");
  if (run.workspace_disk_gb) s.disk_limit = disk_limit_for(*run.workspace_disk_gb);
  if (!s.init_path) {
    log::warn("wardend",
              "cannot locate this wardend binary to use as the workspace init; orphaned processes in workspaces will "
              "NOT be reaped",
              {{"error", exe_ec.message()}});
  }
  if (run.workspace_port_range) {
    s.workspace_port = *run.workspace_port_range;
  } else if (run.workspace_port) {
    s.workspace_port = FixedPort{*run.workspace_port};
  }
  // Longer than any clock reading can hold means "never": a cadence that long never ticks again after the
  // first heartbeat, and an idle cap that long never resets a stream.
  s.heartbeat_interval = clock::seconds_or_never(run.heartbeat_secs).value_or(clock::longest_wait);
  if (run.data_idle_secs != 0) s.data_idle_timeout = clock::seconds_or_never(run.data_idle_secs);
  s.workspace_root = run.workspace_root;
  s.workspace_rootfs = run.workspace_rootfs;
  s.workspace_mount_root = run.workspace_mount_root;
  s.allow_open_net = run.allow_open_net;
  s.local_socket = !run.no_local_socket;
  s.report_queue = std::move(reports);
  return s;
}

}  // namespace wardend
