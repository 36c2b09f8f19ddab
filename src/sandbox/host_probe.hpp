// What this host lets the container tier enforce, probed in one place: by the tier choice, once the container
// tier is chosen and its host lock taken, and by `doctor`. Each probe that finds a gap logs its own warning,
// in the order of the fields below (the order of doctor's report). The probes may leave the workspace cgroup
// parent and the bundles directory behind; nothing else they create outlives them.
#pragma once

#include <filesystem>

#include "sandbox/oci/cgroup.hpp"

namespace wardend::sandbox {

// Where the probes look.
struct HostPlaces {
  std::filesystem::path cgroup_root = std::filesystem::path(oci::cgroup_root);  // the cgroup v2 mount point
  std::filesystem::path bundles_dir;  // where the project-quota probe runs (created)
};

// True marks what this host cannot give the workspaces.
struct HostProbe {
  bool cgroups_unusable = true;      // no memory and pids ceilings (oci::probe_cgroups)
  bool quotas_unavailable = true;    // no per-workspace disk cap (probe_project_quotas on the bundles directory)
  bool egress_tools_missing = true;  // `ip` or `nft` missing from the PATH (egress::probe_egress_tools)
};

// Runs the three probes, in the order of `HostProbe`'s fields. Never fails.
HostProbe probe_host(const HostPlaces& places);

}  // namespace wardend::sandbox
