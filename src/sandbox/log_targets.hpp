// The log targets of the sandbox's components, one constant each, so that a filter such as
// `WARDEND_LOG=daemon_sandbox::oci=debug` keeps matching whatever file an event comes from.
#pragma once

#include <string_view>

namespace wardend::sandbox::targets {

inline constexpr std::string_view backend = "daemon_sandbox::backend";              // the tier face, workspace dials
inline constexpr std::string_view diskquota = "daemon_sandbox::diskquota::linux";   // project quotas
inline constexpr std::string_view egress = "daemon_sandbox::egress";                // allowlists, wiring, rulesets
inline constexpr std::string_view imagecache = "daemon_sandbox::imagecache";        // the unpacked image cache
inline constexpr std::string_view metrics = "daemon_sandbox::metrics";              // host metrics
inline constexpr std::string_view mounts = "daemon_sandbox::mounts";                // host directories bound in
inline constexpr std::string_view oci = "daemon_sandbox::oci";                      // the container tier
inline constexpr std::string_view process = "daemon_sandbox::process";              // the process tier

}  // namespace wardend::sandbox::targets
