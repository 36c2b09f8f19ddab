/*
 * Runs each of three host probes the first time its answer is asked for and keeps that answer for
 * later calls.
 */
#include "sandbox/host_probe.hpp"

#include "sandbox/diskquota.hpp"
#include "sandbox/egress/ruleset.hpp"
#include "sandbox/oci/cgroup.hpp"

namespace wardend::sandbox {

bool HostProbe::cgroups_unusable() {
  // An empty optional means not yet probed; the result is stored whether true or false, so no
  // probe runs twice.
  if (!cgroups_unusable_) cgroups_unusable_ = oci::probe_cgroups(places_.cgroup_root);
  return *cgroups_unusable_;
}

bool HostProbe::quotas_unavailable() {
  if (!quotas_unavailable_) quotas_unavailable_ = probe_project_quotas(places_.bundles_dir);
  return *quotas_unavailable_;
}

bool HostProbe::egress_tools_missing() {
  if (!egress_tools_missing_) egress_tools_missing_ = egress::probe_egress_tools();
  return *egress_tools_missing_;
}

}  // namespace wardend::sandbox
