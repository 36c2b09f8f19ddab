// Whether workspace containers can get resource ceilings: a start-up probe of the cgroup v2 hierarchy and of
// the delegation of the memory and pids controllers to this daemon. The probe leaves the workspace parent
// cgroup in place when limits are usable (the OCI runtime creates each workspace's cgroup in it) and removes
// its own probe cgroup whenever it created one.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace wardend::sandbox::oci {

inline constexpr std::string_view cgroup_root = "/sys/fs/cgroup";
// The workspace parent, a child of the root; each workspace's "cgroupsPath" is "/tarnwick/<name>".
inline constexpr std::string_view cgroup_parent_name = "tarnwick";

// True when cgroup limits are unusable (workspaces then run without limits), false when they can be used.
// Logs its own events. `root` is the cgroup v2 mount point.
bool probe_cgroups(const std::filesystem::path& root = std::filesystem::path(cgroup_root));

// Writes "+<controller>" into "cgroup.subtree_control" of `dir` in one write.
std::error_code enable_subtree_controller(const std::filesystem::path& dir, std::string_view controller);

}  // namespace wardend::sandbox::oci
