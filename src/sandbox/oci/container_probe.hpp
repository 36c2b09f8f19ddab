// Whether this process can make a container of the kind its opens make, found out by making one.
//
// Ownership: the probe's bundle (a directory in the bundles directory named after this process) and the
// runtime's container are its own for the call and gone when it returns; the runtime runs under a keeper, so
// that a daemon stopped during the call leaves neither process nor container running.
#pragma once

#include <optional>
#include <string>

#include "sandbox/oci/state.hpp"

namespace wardend::sandbox::oci {

// Runs `settings.runtime` as this user on a trivial container, "wardend-probe-{pid}": its bundle is given the
// access an open gives a bundle (owner-only, or its group the mapped one with a user namespace), its
// configuration is the one every open writes (the same namespaces, seccomp filter and mounts, the daemon's own
// executable bound in as PID 1, which runs itself with --version), with the shared user-namespace mapping when
// `userns`. Blocking. Nullopt once the container ran and ended well; else why not: the step of the bundle that
// failed, or what the runtime said ("rootless container requires user namespaces", say). Without the daemon's
// own executable (`settings.init_path`) there is nothing to run, and nothing is found out: nullopt.
std::optional<std::string> probe_container(const OciSettings& settings, bool userns);

}  // namespace wardend::sandbox::oci
