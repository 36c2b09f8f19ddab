// What the daemon itself records of a container it started, apart from the OCI runtime's state: a pidfd on its
// init process and the cgroup directories the init was put in. The runtime's state can vanish under a live
// container (its state directory emptied, a tmpfs remounted); its delete then succeeds without killing
// anything, and the container would run on unseen. The teardown ends what this record names after every
// delete, which costs nothing when the runtime already did.
//
// Ownership: the record belongs to the workspace's entry in OciBackend from the create until the teardown takes
// it; the pidfd closes with it. Order at the teardown: the runtime's delete, then `end_recorded_container`
// (SIGKILL to the init and to every process of its cgroups, a bounded wait for them to go, the emptied cgroup
// directories removed), then the bundle's removal.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/fs.hpp"

namespace wardend::sandbox::oci {

struct RecordedContainer {
  fs::UniqueFd init;  // a pidfd on the container's init
  std::vector<std::filesystem::path> cgroups;
};

// The cgroup directories of a container named `name`, read from its init's "/proc/<pid>/cgroup" text and this
// process's mountinfo: every hierarchy's path whose last component is `name` or that is "/tarnwick/<leaf>" (the
// paths the runtime makes for a workspace), placed under the mount of that hierarchy. Any other path (the
// init may share a cgroup with the daemon on a host where the runtime was given none) is never recorded.
std::vector<std::filesystem::path> container_cgroup_dirs(std::string_view proc_cgroup, std::string_view mountinfo,
                                                         std::string_view name);

// The record of the container named `name` whose init is `pid`: absent when the pidfd cannot be opened (the
// init is gone already).
std::optional<RecordedContainer> record_container(pid_t pid, std::string_view name);

// Kills what `record` names and waits (a bounded while) for it to go, then removes the emptied cgroup
// directories. Logs WARN "daemon.container_remains_killed" when something still ran, ERROR when something
// survived SIGKILL. Returns the failure text when something still runs, else nothing.
boost::asio::awaitable<std::optional<std::string>> end_recorded_container(RecordedContainer record,
                                                                         std::string name);

}  // namespace wardend::sandbox::oci
