// The container tier's only contact with its OCI runtime (crun or runc): the runtime's command line. Each
// operation spawns one runtime command by its bare name (looked up on the daemon's PATH at each spawn), reads
// its exit status and, where the answer matters, its output. Nothing here reads the runtime's state files; the
// leftover search lists the entry names of its state directories and nothing more.
//
// Every command has a deadline. A create, start, state or list that passes it is killed (a create with every
// process of its group) and fails; a delete is never killed mid-delete (see below).
//
// Ownership: the operations hold nothing between calls but two things, each owned by something nobody owns
// that ends by itself:
// - a delete whose deadline passed is left running and is remembered until it ends, so that another delete of
//   the same container waits on it (until the first caller's deadline, never longer) instead of starting a
//   second runtime beside it. Its collecting task (see process::BackgroundOutput) owns the runtime process and
//   reaps it when it ends, waited for or not.
// - a created container's output. The runtime's create gets a pipe as its standard output and error, which
//   the container's processes inherit for their whole life; the one output drain of the process (see
//   runtime_log.hpp) owns the pipe's read end and the open "runtime.log", keeps the first `runtime_log_cap`
//   bytes in the log and drops the rest without copying it, so that the workload never blocks on its output
//   and never fills the disk. It lets them go when the last writer has closed the pipe: when the container's
//   processes are gone (the delete of a teardown kills them).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/uuid.hpp"
#include "sandbox/oci/state.hpp"

namespace wardend::sandbox::oci {

// "delete --force" gives up waiting after this long (and leaves the runtime running).
inline constexpr std::chrono::seconds delete_deadline{20};
// A create is killed after this long: it sets up namespaces, mounts, cgroups and the init process, which takes
// well under a second on a quiet host; the slack is for a heavily loaded one.
inline constexpr std::chrono::seconds create_deadline{30};
// A start only signals the waiting init; bounded like a delete.
inline constexpr std::chrono::seconds start_deadline{20};
// "state" and "list" read the runtime's state directory: instant unless the runtime is stuck.
inline constexpr std::chrono::seconds query_deadline{10};

// How much of a container's output (the runtime's create and the workload after it) "runtime.log" keeps.
inline constexpr std::size_t runtime_log_cap = 1 << 20;

// "tw-" and the workspace id in lower-case hyphenated form: the only name the runtime knows a container by.
std::string container_name(const Uuid& workspace);

// Whether a line of "list -q" output or a state-directory entry names one of our containers: trimmed, "tw-"
// and a 36-character hyphenated UUID (either letter case). The kept name is the whole trimmed line.
std::optional<std::string> owned_container_name(std::string_view line);

// Where in the bundle a create leaves the pid of the container's init.
inline constexpr std::string_view init_pid_file = "init.pid";

// "create", "--no-new-keyring", "--bundle", the bundle directory, "--pid-file", its `init_pid_file`, the
// container name.
std::vector<std::string> runtime_create_args(const std::filesystem::path& bundle, std::string_view name);

// The pid a create left in the bundle's `init_pid_file`; absent when there is none or it is not a pid.
std::optional<pid_t> read_init_pid(const std::filesystem::path& bundle);

// Runs the runtime's create with standard input from the null device and its output and errors into a pipe
// whose first `runtime_log_cap` bytes go to the bundle's "runtime.log" (created or truncated), in a process
// group of its own; after `create_deadline` the group is killed. A container created keeps the pipe (see the
// top of this file). Throws BackendError (Process): "creating {}: {}", "creating the output pipe: {}",
// "spawning {}: {}", "{} create failed: {}" (the log, trimmed), "{} create {} did not finish within {}s; it was
// killed". The runtime may have registered the container before it failed: the caller deletes the name.
boost::asio::awaitable<void> create_container(RuntimeKind kind, std::filesystem::path bundle, std::string name);

// Runs the runtime's start, killed after `start_deadline`. Throws BackendError (Process): "spawning {}: {}",
// "{} start failed: {}" (its standard error, trimmed), "{} start {} did not finish within {}s; it was killed".
boost::asio::awaitable<void> start_container(RuntimeKind kind, std::string name);

// What the runtime's state says of a container. Callers treat Indeterminate exactly like Alive.
enum class ContainerLiveness : std::uint8_t { Gone, Alive, Indeterminate };

// The container's init process on the host, when the runtime reports a positive pid; every failure (a state
// killed after `query_deadline` included) is a warning and an absent answer.
boost::asio::awaitable<std::optional<std::int64_t>> container_pid(RuntimeKind kind, std::string name);

// The workspace's container init as a host pid (its namespaces are entered through it): `container_pid` of
// its container, absent unless it fits a pid_t.
boost::asio::awaitable<std::optional<pid_t>> container_init_pid(RuntimeKind kind, Uuid workspace);

// Gone only when the runtime proves it: a state failure saying "does not exist" or "No such file", or a state
// that is not running, created or paused with a positive pid. Everything unreadable, and a state killed after
// `query_deadline`, is Indeterminate.
boost::asio::awaitable<ContainerLiveness> container_is_alive(RuntimeKind kind, std::string name);

// What a delete came to, and the error when the container was not deleted.
struct Deletion {
  enum class Outcome : std::uint8_t {
    deleted,
    // The runtime answered without deleting it, did not answer in time, or ran with an end that could not be
    // collected: the container may still exist.
    refused,
    // The runtime could not be started at all (no descriptor left, no program to run): it has said nothing
    // of the container, and a later delete may well succeed.
    not_started,
  };
  Outcome outcome = Outcome::deleted;
  std::string error;
};

// "delete --force", waited for at most `delete_deadline` (a running container is killed by the runtime).
// A delete of the same container that is still running from an earlier call is waited on instead of starting
// another, and only until that call's deadline: one runtime delete is waited for `delete_deadline` at most,
// however many callers ask (one arriving after it passed fails at once). Throws BackendError (Process): "{} delete --force {} did not finish
// within {}s (container wedged?)", "spawning {}: {}", "{} delete failed: {}".
boost::asio::awaitable<void> delete_container(RuntimeKind kind, std::string name);
// The same, with its outcome as a value: `not_started` ("spawning {}: {}") when the runtime could not be started.
boost::asio::awaitable<Deletion> try_delete_container(RuntimeKind kind, std::string name);

// Deletes every container of ours that the runtime lists or that its state directories hold ("/run/crun" or
// "/run/runc", then "crun" or "runc" under a non-empty XDG_RUNTIME_DIR), each once, started in byte order and
// up to 16 at once; a list killed after `query_deadline` counts as a failed one. Every outcome is logged;
// nothing is thrown but cancellation. `own`: the containers this run itself left (at its stop), which the log
// names as what each is rather than as an earlier run's. The names whose delete failed: the runtime still has them.
boost::asio::awaitable<std::set<std::string>> reap_orphan_containers(RuntimeKind kind, OwnLeftovers own);
boost::asio::awaitable<std::set<std::string>> reap_orphan_containers(RuntimeKind kind);

}  // namespace wardend::sandbox::oci
