// What this host lets the container tier enforce, probed in one place: by the tier choice, once the container
// tier is chosen and its host lock taken, and by `doctor`. Each probe runs when its answer is first asked for
// and at most once, so each caller keeps its own order of warnings (the tier's steps, doctor's report). A
// probe that finds a gap logs its own warning. The probes may leave the workspace cgroup parent and the
// bundles directory behind; nothing else they create outlives them.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "sandbox/oci/cgroup.hpp"

namespace wardend::sandbox {

// Where the probes look.
struct HostPlaces {
  std::filesystem::path cgroup_root = std::filesystem::path(oci::cgroup_root);  // the cgroup v2 mount point
  std::filesystem::path bundles_dir;  // where the project-quota probe runs (created)
};

// True marks what this host cannot give the workspaces. Not safe to share between threads.
class HostProbe {
 public:
  explicit HostProbe(HostPlaces places) : places_(std::move(places)) {}

  bool cgroups_unusable();      // no memory and pids ceilings (oci::probe_cgroups)
  bool quotas_unavailable();    // no per-workspace disk cap (probe_project_quotas on the bundles directory)
  bool egress_tools_missing();  // `ip` or `nft` missing from the PATH (egress::probe_egress_tools)

 private:
  HostPlaces places_;
  std::optional<bool> cgroups_unusable_, quotas_unavailable_, egress_tools_missing_;
};

}  // namespace wardend::sandbox
