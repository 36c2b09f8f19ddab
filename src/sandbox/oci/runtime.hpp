// The container tier's only contact with its OCI runtime (crun or runc): the runtime's command line. Each
// operation spawns one runtime command by its bare name (looked up on the daemon's PATH at each spawn), reads
// its exit status and, where the answer matters, its output. Nothing here reads the runtime's state files; the
// leftover search lists the entry names of its state directories and nothing more.
//
// Ownership: the operations hold nothing between calls but one: a delete whose deadline passed is left
// running (the runtime is never killed mid-delete) and is remembered until it ends, so that another delete of
// the same container waits on it instead of starting a second runtime beside it. Its collecting task (see
// process::BackgroundOutput) owns the runtime process and reaps it when it ends, waited for or not.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/uuid.hpp"
#include "sandbox/oci/state.hpp"

namespace wardend::sandbox::oci {

// The one bound on a runtime command: "delete --force" gives up waiting after this long.
inline constexpr std::chrono::seconds delete_deadline{20};

// "tw-" and the workspace id in lower-case hyphenated form: the only name the runtime knows a container by.
std::string container_name(const Uuid& workspace);

// Whether a line of "list -q" output or a state-directory entry names one of our containers: trimmed, "tw-"
// and a 36-character hyphenated UUID (either letter case). The kept name is the whole trimmed line.
std::optional<std::string> owned_container_name(std::string_view line);

// "create", "--no-new-keyring", "--bundle", the bundle directory, the container name.
std::vector<std::string> runtime_create_args(const std::filesystem::path& bundle, std::string_view name);

// Runs the runtime's create with its output and errors into the bundle's "runtime.log" (created or truncated)
// and standard input from the null device; no time limit. Throws BackendError (Process): "creating {}: {}",
// "duplicating the runtime log handle: {}", "spawning {}: {}", "{} create failed: {}" (the log, trimmed).
boost::asio::awaitable<void> create_container(RuntimeKind kind, std::filesystem::path bundle, std::string name);

// Runs the runtime's start; no time limit. Throws BackendError (Process): "spawning {}: {}",
// "{} start failed: {}" (its standard error, trimmed).
boost::asio::awaitable<void> start_container(RuntimeKind kind, std::string name);

// What the runtime's state says of a container. Callers treat Indeterminate exactly like Alive.
enum class ContainerLiveness : std::uint8_t { Gone, Alive, Indeterminate };

// The container's init process on the host, when the runtime reports a positive pid; every failure is a
// warning and an absent answer.
boost::asio::awaitable<std::optional<std::int64_t>> container_pid(RuntimeKind kind, std::string name);

// Gone only when the runtime proves it: a state failure saying "does not exist" or "No such file", or a state
// that is not running, created or paused with a positive pid. Everything unreadable is Indeterminate.
boost::asio::awaitable<ContainerLiveness> container_is_alive(RuntimeKind kind, std::string name);

// "delete --force", waited for at most `delete_deadline` (a running container is killed by the runtime).
// A delete of the same container that is still running from an earlier call is waited on, with the same
// deadline, instead of starting another. Throws BackendError (Process): "{} delete --force {} did not finish
// within {}s (container wedged?)", "spawning {}: {}", "{} delete failed: {}".
boost::asio::awaitable<void> delete_container(RuntimeKind kind, std::string name);

// Deletes every container of ours that the runtime lists or that its state directories hold ("/run/crun" or
// "/run/runc", then "crun" or "runc" under a non-empty XDG_RUNTIME_DIR), each once, in byte order. Every
// outcome is logged; nothing is thrown but cancellation.
boost::asio::awaitable<void> reap_orphan_containers(RuntimeKind kind);

}  // namespace wardend::sandbox::oci
