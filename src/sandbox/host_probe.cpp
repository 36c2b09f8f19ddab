#include "sandbox/host_probe.hpp"

#include "sandbox/diskquota.hpp"
#include "sandbox/egress/ruleset.hpp"
#include "sandbox/oci/cgroup.hpp"

namespace wardend::sandbox {

HostProbe probe_host(const HostPlaces& places) {
  HostProbe probe;
  probe.cgroups_unusable = oci::probe_cgroups(places.cgroup_root);
  probe.quotas_unavailable = probe_project_quotas(places.bundles_dir);
  probe.egress_tools_missing = egress::probe_egress_tools();
  return probe;
}

}  // namespace wardend::sandbox
