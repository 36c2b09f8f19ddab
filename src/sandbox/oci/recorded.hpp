// What the daemon itself records of a container it started, apart from the OCI runtime's state: a pidfd on its
// init process and the cgroup directories the init was put in. The runtime's state can vanish under a live
// container (its state directory emptied, a tmpfs remounted); its delete then succeeds without killing
// anything, and the container would run on unseen. The teardown ends what this record names after every
// delete, which costs nothing when the runtime already did. The pid the runtime hands over is only taken once
// the process is shown to be the container's: its pid may have been reused by then, and what is recorded is
// killed as root. A copy of the init's identity and of its cgroup directories is kept in the bundle, so that the
// start sweep of a daemon that was killed before its teardown still finds the container, and its cgroups once
// the init has ended (`end_kept_init`).
//
// Ownership: the record belongs to the workspace's entry in OciBackend from the create until the teardown takes
// it; the pidfd closes with it. Order at the teardown: the runtime's delete, then `end_recorded_container`
// (SIGKILL to the init and to every process of those of its cgroups no other workspace uses, a bounded wait for
// them to go, the emptied cgroup directories removed), then the bundle's removal, which takes the kept identity
// along.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/fs.hpp"

namespace wardend::sandbox::oci {

// What tells one process from any later one given the same pid: its start in clock ticks since boot, and the
// boot.
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::string boot_id;
};

// The cgroup a container's configuration asked for ("cgroupsPath"), and whether another workspace was given
// that one too (the policy's `cgroup_id`): a shared cgroup holds the processes of every workspace given it.
struct AskedCgroup {
  std::string path;
  bool shared = false;
};

struct RecordedContainer {
  fs::UniqueFd init;  // a pidfd on the container's init
  ProcessIdentity identity;  // of that init
  std::vector<std::filesystem::path> cgroups;
};

// The cgroup directories of a container named `name`, read from its init's "/proc/<pid>/cgroup" text and this
// process's mountinfo: every hierarchy's path whose last component is `name`, or that is `cgroups_path` (what
// the container's configuration asked for; absent when it asked for none), placed under the mount of that
// hierarchy. Any other path (the init may share a cgroup with the daemon on a host where the runtime was given
// none; a process of another workspace is in that workspace's) is never recorded.
std::vector<std::filesystem::path> container_cgroup_dirs(std::string_view proc_cgroup, std::string_view mountinfo,
                                                         std::string_view name,
                                                         const std::optional<std::string>& cgroups_path);

// Whether the cgroups of a process (its "/proc/<pid>/cgroup" text, placed by `mountinfo`) show it to be the
// container named `name`'s: one of them is named after the container, or is the one its configuration asked
// for while no other workspace was given that one too. A cgroup several workspaces share shows only that the
// process is one of theirs.
bool cgroups_show_container(std::string_view proc_cgroup, std::string_view mountinfo, std::string_view name,
                            const std::optional<AskedCgroup>& asked);

// Whether a "/proc/<pid>/status" text shows the process as PID 1 of a PID namespace below its reader's.
bool is_init_of_inner_pid_namespace(std::string_view proc_status);

// The start of a process in clock ticks since boot, from its "/proc/<pid>/stat" text; absent when unreadable.
std::optional<std::uint64_t> start_ticks_of(std::string_view proc_stat);

// The record of the container named `name` whose init the runtime says is `pid`, kept only when that process is
// shown to be the container's: its cgroups show it (`cgroups_show_container`), or it is PID 1 of a PID namespace
// of its own whose root directory is `rootfs`, the container's. Its cgroups recorded are those
// `container_cgroup_dirs` names, a shared one among them. Absent (and said in a WARN) when it is not shown to be
// the container's, or has ended.
std::optional<RecordedContainer> record_container(pid_t pid, std::string_view name,
                                                  const std::optional<AskedCgroup>& asked,
                                                  const std::filesystem::path& rootfs);

// What this run itself left of a workspace that the sweep at its stop finds, so that the sweep names it as such
// and never as an earlier run's: a container its runtime would not delete (wedged), or one whose open or teardown
// the stop cut short when it did not end in time.
enum class OwnLeftover : std::uint8_t { wedged, unfinished_open, unfinished_teardown };
// By container name.
using OwnLeftovers = std::map<std::string, OwnLeftover>;
// What is said of a workspace this run left so: "this run left wedged", "whose open this run left unfinished",
// "whose teardown this run left unfinished".
std::string_view own_leftover_text(OwnLeftover leftover);

// Writes the identity of `record`'s init and its cgroup directories into the bundle, replacing any earlier copy;
// a failure is logged, and the container then has only the in-memory record.
void keep_init_record(const std::filesystem::path& bundle, const RecordedContainer& record);

// The start sweep's look at the leftover bundle of the container named `name`: the init whose identity
// `keep_init_record` left there is ended as a teardown ends a recorded container (`end_recorded_container`: it
// and the processes of its cgroups named after the container, read from it before the kill, killed and awaited
// a bounded while, then those cgroup directories removed) when it still runs and is the very process recorded
// (same boot, same start), never a process that was given its pid since. Whether or not it still ran, the
// cgroup directories kept beside it that are named after the container are then removed where they are empty
// (an init that ended on its own left them so). Logs WARN "daemon.orphan_container_init_killed" when it killed.
// `own`: the container is one this run left so (at its stop), and the log says so. `runtime_refused`: the runtime
// still has the container (its delete failed just before), and the log says that rather than that it lost it.
boost::asio::awaitable<void> end_kept_init(std::filesystem::path bundle, std::string name,
                                           std::optional<OwnLeftover> own, bool runtime_refused);

// Kills what `record` names and waits (a bounded while) for it to go, then removes the emptied cgroup
// directories. Logs WARN "daemon.container_remains_killed" when something still ran, ERROR when something
// survived SIGKILL. Returns the failure text when something still runs, else nothing.
boost::asio::awaitable<std::optional<std::string>> end_recorded_container(RecordedContainer record,
                                                                         std::string name);

}  // namespace wardend::sandbox::oci
