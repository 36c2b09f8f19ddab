/*
 * Decides at start-up whether workspace cgroup ceilings can be used, and sets the hierarchy up for
 * them. It asks the root, then the workspace parent, to delegate memory, pids and cpu to their
 * children, then creates a short-lived probe cgroup to see whether memory.max and pids.max appear
 * in it. Every failure is logged rather than thrown. The result is true when limits are unusable.
 */
#include "sandbox/oci/cgroup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "sandbox/log_targets.hpp"

namespace wardend::sandbox::oci {
namespace {

constexpr std::string_view target = targets::oci;
// Each controller is enabled first in the root and then in the parent, because a cgroup can only
// hand its children what its own parent delegated.
constexpr std::string_view controllers[] = {"memory", "pids", "cpu"};

std::string os_text(const std::error_code& ec) { return fs::describe_os_error(ec.value()); }

// Any stat failure, whether the path is missing or cannot be reached, counts as absent.
bool examinable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Removes one cgroup directory. Its interface files cannot be unlinked, so this is rmdir, never a tree removal.
std::error_code remove_cgroup(const std::filesystem::path& dir) {
  // rmdir refuses a cgroup that still has child cgroups or processes, and that errno is returned
  // unchanged.
  if (::rmdir(dir.c_str()) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace

std::error_code enable_subtree_controller(const std::filesystem::path& dir, std::string_view controller) {
  auto path = dir / "cgroup.subtree_control";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::system_category()};
  std::string line = fmt::format("+{}", controller);
  ssize_t n = 0;
  // The write is retried on EINTR. A short write counts as EIO, so "+memory" must be taken whole,
  // all 7 bytes.
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  std::error_code ec;
  if (n < 0) {
    ec = {errno, std::system_category()};
  } else if (static_cast<std::size_t>(n) != line.size()) {
    ec = {EIO, std::system_category()};
  }
  ::close(fd);
  return ec;
}

bool probe_cgroups(const std::filesystem::path& root) {
  // Without cgroup.controllers at the root there is no v2 hierarchy, so the probe stops here.
  if (!examinable(root / "cgroup.controllers")) {
    log::warn(target, fmt::format("no cgroup v2 at {}; workspaces will run without limits", root.native()));
    return true;
  }
  for (auto controller : controllers) {
    // This failure is only logged at debug level, because the probe cgroup below decides
    // usability.
    if (auto ec = enable_subtree_controller(root, controller)) {
      log::debug(target, "the cgroup root did not delegate this controller",
                 {{"error", os_text(ec)}, {"controller", controller}});
    }
  }
  const auto parent = root / cgroup_parent_name;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    log::warn(target, "cannot create the workspace cgroup parent", {{"error", os_text(ec)}, {"parent", parent}});
    return true;
  }
  for (auto controller : controllers) {
    if (auto failed = enable_subtree_controller(parent, controller)) {
      log::debug(target, "cannot enable this controller for workspaces",
                 {{"error", os_text(failed)}, {"controller", controller}});
    }
  }
  // The pid in the name, such as probe-4242, keeps probes from different processes apart.
  const auto probe = parent / fmt::format("probe-{}", ::getpid());
  std::filesystem::create_directories(probe, ec);
  if (ec) {
    log::debug(target, "cannot create a probe cgroup", {{"error", os_text(ec)}, {"probe", probe}});
  } else {
    // Only the memory and pids ceilings decide: the cpu weight is optional for a workspace.
    bool usable = examinable(probe / "memory.max") && examinable(probe / "pids.max");
    // The probe is removed before the verdict is returned, whichever way the verdict goes.
    if (auto failed = remove_cgroup(probe)) {
      log::debug(target, "could not clean up the probe cgroup", {{"error", os_text(failed)}, {"probe", probe}});
    }
    if (usable) return false;
  }
  // A parent that still holds workspace cgroups of an earlier run refuses the removal, and stays.
  (void)remove_cgroup(parent);
  log::warn(target,
            "cgroups are not delegated to this daemon; workspaces will run WITHOUT resource limits. On systemd, run "
            "the daemon in a unit with `Delegate=yes`.",
            {{"parent", parent}});
  return true;
}

}  // namespace wardend::sandbox::oci
