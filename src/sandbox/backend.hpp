// The workspace tier chosen once at start, the error every tier operation fails with, and the tier
// operations themselves: what the run command, the heartbeat and the data plane ask of the sandbox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "proto/control.hpp"
#include "proto/policy.hpp"
#include "sandbox/ports.hpp"

namespace wardend::sandbox {

// Why an open or a close failed. The message is the text that the failure event logs; the control plane
// is told only the fixed reason of the variant (`open_failure_reason`).
class BackendError : public Error {
 public:
  enum class Kind : std::uint8_t { NotConfigured, Process, Unsupported, DiskFloor, ImagePull, HostBusy };

  // "no workspace command is configured for this backend"
  static BackendError not_configured(std::source_location where = std::source_location::current());
  // "workspace process error: {text}"
  static BackendError process(std::string text, std::source_location where = std::source_location::current());
  // "unsupported on this backend: {text}"
  static BackendError unsupported(std::string text, std::source_location where = std::source_location::current());
  // "workspace process error: refusing to pull {image}: the cache filesystem has {free} B free, below the ..."
  static BackendError disk_floor(std::string_view image, std::uint64_t free_bytes, std::uint64_t floor_bytes,
                                 std::uint64_t concurrent_pulls,
                                 std::source_location where = std::source_location::current());
  // "workspace process error: cannot pull {image}: {error}"
  static BackendError image_pull(std::string_view image, std::string_view error,
                                 std::source_location where = std::source_location::current());
  // "workspace process error: {text}", the words of `process`, with its own failure code
  static BackendError host_busy(std::string text, std::source_location where = std::source_location::current());

  Kind kind() const noexcept { return kind_; }
  // What the variant carries: the text of Process, Unsupported and HostBusy, the error of ImagePull.
  const std::string& text() const noexcept { return text_; }
  std::uint64_t free_bytes() const noexcept { return free_bytes_; }    // DiskFloor only
  std::uint64_t floor_bytes() const noexcept { return floor_bytes_; }  // DiskFloor only

  proto::OpenFailureCode open_failure_code() const noexcept;
  // The fixed reason sent to the control plane with a refused open.
  std::string open_failure_reason() const;

 private:
  BackendError(Kind kind, std::string message, std::string text, std::source_location where);

  Kind kind_;
  std::string text_;
  std::uint64_t free_bytes_ = 0;
  std::uint64_t floor_bytes_ = 0;
};

class ProcessBackend;
namespace oci {
class OciBackend;
struct OciSettings;
struct UsernsBaseTable;
}  // namespace oci

// The tier chosen once at start. Every operation below is one function over the variant whose visitor names
// each alternative: a new tier does not compile until each operation handles it, and no caller above this
// folder ever branches on the tier.
struct WorkspaceBackend {
  std::variant<std::shared_ptr<ProcessBackend>, std::shared_ptr<oci::OciBackend>> tier;
};

// The process tier: `command` run as a plain child per workspace (absent: every open is refused as not
// configured), told `workspace_root` and a port from `ports`.
std::shared_ptr<WorkspaceBackend> make_process_backend(std::optional<std::vector<std::string>> command,
                                                       std::optional<std::filesystem::path> workspace_root,
                                                       PortSource ports);

// The container tier, with the starting values the tier choice decided: each workspace an OCI container run
// through the chosen runtime.
std::shared_ptr<WorkspaceBackend> make_oci_backend(oci::OciSettings settings, oci::UsernsBaseTable userns_bases);

// What the relay asked for in an `open_workspace`.
struct OpenRequest {
  Uuid workspace;
  std::optional<std::string> image;
  std::optional<proto::WorkspacePolicy> policy;
  std::map<std::string, std::string> env;
};

// The kernel's limit on one string of a new program's environment, its terminating NUL included: a longer
// "NAME=value" makes the exec fail, and the workspace dies as it starts.
inline constexpr std::size_t env_string_limit = 131072;

// Why one entry of a request's env cannot be passed on to a workspace (a name that is empty or holds "=" or NUL,
// a value that holds NUL, an entry longer than `env_string_limit`), or nothing when it can.
std::optional<std::string> env_entry_problem(const std::string& name, const std::string& value);

proto::IsolationTier isolation_tier(const WorkspaceBackend& backend);

// Marks an open as accepted, before its task is spawned, so that a close arriving before the open has begun
// is left to the open instead of being dropped (the container tier; nothing in the process tier).
void admit_open(const WorkspaceBackend& backend, Uuid workspace);

// Opens the workspace (a workspace that already runs is left as it is). Throws BackendError with the refusal;
// the caller reports any other exception as a failure of the open too.
boost::asio::awaitable<void> open_workspace(std::shared_ptr<WorkspaceBackend> backend, OpenRequest request);

// Whether a close of `workspace` is to run now: false for an id the tier does not hold (the close is dropped).
bool begin_close(const WorkspaceBackend& backend, Uuid workspace);

// Closes the workspace and frees what it held. Throws BackendError; an id the tier no longer holds is a
// silent success.
boost::asio::awaitable<void> close_workspace(std::shared_ptr<WorkspaceBackend> backend, Uuid workspace);

// The workspaces that run now (the heartbeat's list) and how many they are (its metrics count).
std::vector<Uuid> live_workspace_ids(const WorkspaceBackend& backend);
std::size_t workspace_count(const WorkspaceBackend& backend);

// A connected stream to the workspace's service port, or nothing when it cannot be reached (the reason,
// where there is one worth telling, has been logged). Runs on the calling coroutine's executor.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> dial_workspace(
    std::shared_ptr<const WorkspaceBackend> backend, Uuid workspace);

// The stop sweep: closes every workspace one after another; a failure is logged and the next one goes on.
boost::asio::awaitable<void> close_all_workspaces(std::shared_ptr<WorkspaceBackend> backend);

// Takes down the workspaces that ended by themselves since the last call and returns their ids, for the
// caller to audit. The process tier finds its exits itself and returns none.
boost::asio::awaitable<std::vector<Uuid>> reap_exited_workspaces(std::shared_ptr<WorkspaceBackend> backend);

// One pass over the workspaces whose teardown did not complete, retrying it. Nothing to do in the process tier.
boost::asio::awaitable<void> reconcile_workspaces(std::shared_ptr<WorkspaceBackend> backend);

// At start, before any workspace exists: removes what an earlier run of the container tier left behind
// (containers, cgroups, bundles, veths, nft tables, netns handles, half-written image pulls). Nothing in the
// process tier.
boost::asio::awaitable<void> sweep_leftovers_at_start(std::shared_ptr<WorkspaceBackend> backend);

}  // namespace wardend::sandbox
