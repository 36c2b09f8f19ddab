// The process tier: each workspace is the configured workspace command run as a plain child of the daemon,
// with no isolation of any kind, told its id, the shared workspace directory and its loopback port through
// its environment. The data plane reaches it on that port.
//
// Ownership: the table owns each workspace's keeper handle (base/process.hpp); the backend owns a watcher thread
// that waits on a pidfd of each keeper, stopped and joined first when the backend goes, and whose only work is
// to mark a workspace whose keeper was killed from outside as exited. Each open's command carries a token of
// its own in its environment (`workspace_token_variable`, set after the request's entries, so no request can
// choose it), which its descendants inherit. A killed keeper hands what it kept to the daemon (its subreaper);
// that workspace's teardown (its close, the exit scan, the daemon's stop) then ends, round after round, every
// process the daemon did not spawn, among its children or below them, whose environment holds that very token,
// and is done once a look at that whole tree finds none left. Nothing without it is ever signalled:
// what the daemon inherited at exec, what it is handed as the init of a PID namespace, another workspace's
// processes. A process that clears its environment or replaces the token, one that writes its title over its
// environment, and (to a daemon that is not root) one that made itself non-dumpable, escape that teardown once
// its keeper is killed. A keeper that cannot end its tree (something below it does not end on SIGKILL) is killed
// by the teardown once half its limit has passed, and what it kept is then ended the same way. Every teardown of a
// workspace (its close, the exit scan's, a re-open's, the daemon's stop) answers for all of its tokens at once,
// this instance's and those earlier teardowns left, within one limit (process_teardown.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/async/broadcast.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/uuid.hpp"
#include "proto/policy.hpp"
#include "sandbox/error.hpp"
#include "sandbox/ports.hpp"
#include "sandbox/process_teardown.hpp"

namespace wardend::sandbox {

// One running workspace, run under a keeper (base/process.hpp). Dropping it ends everything the workspace
// started, whatever group or session it moved to; so does the daemon's own end, SIGKILL included.
struct ProcessWorkspace {
  process::Child child;
  std::optional<boost::asio::ip::tcp::endpoint> endpoint;
  std::string token;           // the value of its `workspace_token_variable`: its processes', and this instance's
  bool keeper_killed = false;  // its keeper was killed from outside: the workspace has exited
  std::uint64_t born = 0;      // when its keeper started (clock ticks after boot; 0: not known)
};

using ProcessTable = std::map<Uuid, ProcessWorkspace>;

// A workspace whose keeper was killed, as the exit scan found it: the instance is its token.
struct ExitedInstance {
  Uuid workspace;
  std::string token;
};

// The environment variable that marks a workspace's processes: a value of 128 random bits, new at each open.
inline constexpr std::string_view workspace_token_variable = "WARDEND_WORKSPACE_TOKEN";

class ProcessBackend {
 public:
  static constexpr std::size_t max_workspaces = 256;

  // `command`: the program and its arguments, absent when none is configured (every open is then refused).
  ProcessBackend(std::optional<std::vector<std::string>> command, std::optional<std::filesystem::path> workspace_root,
                 PortSource ports);
  ProcessBackend(const ProcessBackend&) = delete;
  ProcessBackend& operator=(const ProcessBackend&) = delete;
  ~ProcessBackend();

  const std::optional<std::vector<std::string>>& command() const { return command_; }
  const std::optional<std::filesystem::path>& workspace_root() const { return workspace_root_; }
  const PortSource& ports() const { return ports_; }

  // Readers of the running workspaces (a workspace whose keeper was killed has exited); a poisoned table reads
  // as empty.
  std::vector<Uuid> workspace_ids() const;  // in the table's order
  std::size_t workspace_count() const;
  std::optional<boost::asio::ip::tcp::endpoint> endpoint_of(Uuid workspace) const;

 private:
  friend void start_process_workspace(ProcessBackend&, Uuid, const std::optional<std::string>&,
                                      const std::optional<proto::WorkspacePolicy>&,
                                      const std::map<std::string, std::string>&);
  friend boost::asio::awaitable<void> stop_process_workspace(std::shared_ptr<ProcessBackend>, Uuid);
  friend bool has_process_workspace(const ProcessBackend&, Uuid);
  friend void note_process_open(ProcessBackend&, Uuid);
  friend bool begin_process_close(ProcessBackend&, Uuid);
  friend boost::asio::awaitable<void> open_process_workspace(std::shared_ptr<ProcessBackend>, OpenRequest);
  friend boost::asio::awaitable<void> close_process_workspace(std::shared_ptr<ProcessBackend>, Uuid);
  friend std::vector<ExitedInstance> exited_process_workspaces(const ProcessBackend&);
  friend boost::asio::awaitable<bool> take_down_exited_process_workspace(std::shared_ptr<ProcessBackend>,
                                                                         ExitedInstance);
  friend boost::asio::awaitable<void> stop_all_process_workspaces(std::shared_ptr<ProcessBackend>);
  friend class RequestEnd;

  // Takes the workspace out of the table, kills everything it started and reaps it, what its killed keeper
  // handed over included, and what earlier failed teardowns of the workspace left (`left_`); with
  // `unless_reopened`, nothing when the last request accepted for it was an open; with `instance`, nothing unless
  // the table holds the instance of that token. Without `instance` (a close, the daemon's stop), when another
  // stop of the workspace is under way it waits for that one's end and throws its failure, or, once that one
  // ended well, takes what is left of the workspace since (so that nothing of the workspace runs once a close of
  // it has ended well). False when there was nothing to take down. Throws BackendError naming what still runs:
  // what carries a token then stays known in `left_`.
  static boost::asio::awaitable<bool> stop(std::shared_ptr<ProcessBackend> backend, Uuid workspace,
                                           bool unless_reopened, std::optional<std::string> instance = std::nullopt);
  // The stop's own work on the entry it took out of the table (if any) and on the tokens of what failed
  // teardowns left. Throws BackendError.
  static boost::asio::awaitable<void> take_down(std::shared_ptr<ProcessBackend> backend, Uuid workspace,
                                                std::optional<ProcessWorkspace> entry, std::vector<Marked> left);
  // Adds tokens whose processes a teardown could not end to what is known of the workspace.
  void keep_left(Uuid workspace, std::vector<Marked> tokens);
  // Waits until no start of `workspace` is under way (and, with `stops`, no stop either).
  static boost::asio::awaitable<void> settle(std::shared_ptr<ProcessBackend> backend, Uuid workspace, bool stops);

  // The start of a workspace, in three steps so that the spawn runs outside the table's lock: `reserve` takes
  // the workspace's place and port (nothing when it runs already or a later close was accepted), `prepare`
  // builds its command (dropping the reservation when that is refused), `admit` enters the spawned keeper.
  struct Reservation {
    Uuid workspace;
    std::optional<boost::asio::ip::tcp::endpoint> endpoint;
    std::string token;
  };
  std::optional<Reservation> reserve(Uuid workspace);
  process::Command prepare(const Reservation& reservation, const std::optional<std::string>& image,
                           const std::optional<proto::WorkspacePolicy>& policy,
                           const std::map<std::string, std::string>& env);
  // Enters the keeper (none: the spawn failed) and ends the reservation.
  void admit(const Reservation& reservation, std::optional<process::Child> keeper);
  // Has the watcher tell `note_keeper_end` when `keeper` ends. The caller holds `mutex_`.
  void watch_keeper(Uuid workspace, const process::Child& keeper);
  void unreserve(Uuid workspace);

  // A keeper's end seen by its watch: when it was killed from outside, the workspace has exited.
  void note_keeper_end(Uuid workspace, pid_t keeper);
  // Whether the last request accepted for `workspace` was not of this kind (the caller holds `mutex_`).
  bool superseded(Uuid workspace, bool open) const;

  // The requests on one workspace that the run loop accepted and whose tasks have not ended yet: how many,
  // and whether the last of them was an open. Their tasks may run in any order; each acts only when its kind
  // is the last one asked for, so the workspace ends as the last request said.
  struct Requests {
    std::size_t pending = 0;
    bool last_open = true;
  };

  // Runs `body` on the table under its lock. A poisoned table refuses with "workspace table poisoned";
  // an exception other than a BackendError leaving `body` poisons it.
  template <class F>
  decltype(auto) with_table(F&& body);

  const std::optional<std::vector<std::string>> command_;
  const std::optional<std::filesystem::path> workspace_root_;
  const PortSource ports_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  ProcessTable table_;
  std::map<Uuid, Requests> requests_;  // under `mutex_`
  std::map<Uuid, std::optional<boost::asio::ip::tcp::endpoint>> starting_;  // under `mutex_`: being spawned
  // How a stop under way came out, for the teardowns that found it under way and wait for it: `failure` is the
  // error it threw, set (under `mutex_`) as `ended` is.
  struct StopOutcome {
    bool ended = false;
    std::optional<std::string> failure;
  };
  std::map<Uuid, std::shared_ptr<StopOutcome>> stopping_;  // under `mutex_`: killed, not yet reaped
  // Per workspace, the tokens of instances whose teardown failed with processes carrying them still running:
  // known until a close of the workspace or the daemon's stop finds none of them left. Under `mutex_`.
  std::map<Uuid, std::vector<Marked>> left_;
  class StoppingMark;
  async::Broadcast settled_;           // woken when an id leaves `starting_` or `stopping_`
  class KeeperWatcher;
  std::unique_ptr<KeeperWatcher> watcher_;  // under `mutex_`: started with the first keeper
};

// Starts the workspace command for `workspace` (nothing, when it already runs). Throws BackendError.
void start_process_workspace(ProcessBackend& backend, Uuid workspace, const std::optional<std::string>& image,
                             const std::optional<proto::WorkspacePolicy>& policy,
                             const std::map<std::string, std::string>& env);

// Removes the workspace from the table, ends everything it started and reaps it, what its keeper left if the
// keeper was killed included. An id the table does not hold is a silent success. Throws BackendError, also when
// something it started still runs; the entry, and its port, are gone either way.
boost::asio::awaitable<void> stop_process_workspace(std::shared_ptr<ProcessBackend> backend, Uuid workspace);

bool has_process_workspace(const ProcessBackend& backend, Uuid workspace);

// The run loop accepted an open of `workspace`; its task runs `open_process_workspace`.
void note_process_open(ProcessBackend& backend, Uuid workspace);
// The run loop got a close of `workspace`: true (and the close noted) when the table holds it, a request
// accepted before is still under way, another teardown of it is, or a failed teardown left processes carrying
// its token; its task then runs `close_process_workspace`.
bool begin_process_close(ProcessBackend& backend, Uuid workspace);

// An accepted open's task: starts the workspace unless a later close was accepted meanwhile, after a stop of
// it still under way has reaped its process (whose port it may hold), and after a teardown of an instance found
// exited; that teardown fails the open only when what still runs carries that instance's token, not only what
// earlier teardowns left. Throws BackendError.
boost::asio::awaitable<void> open_process_workspace(std::shared_ptr<ProcessBackend> backend, OpenRequest request);
// An accepted close's task: stops the workspace unless a later open was accepted meanwhile, and ends what
// failed teardowns of it left; it is done well only when nothing carrying any of its tokens runs. One that
// another teardown took down first is done when that one is. Throws BackendError naming what still runs, or
// with that teardown's failure.
boost::asio::awaitable<void> close_process_workspace(std::shared_ptr<ProcessBackend> backend, Uuid workspace);

// The exit scan's candidates: every workspace whose keeper was killed from outside, in the table's order.
std::vector<ExitedInstance> exited_process_workspaces(const ProcessBackend& backend);
// Takes that instance down, what its keeper left and what earlier teardowns of the workspace left included: false
// when the table no longer holds it (another request took it, or it was reopened). Throws BackendError when
// something carrying one of its tokens still runs, which stays known for a close or the daemon's stop.
boost::asio::awaitable<bool> take_down_exited_process_workspace(std::shared_ptr<ProcessBackend> backend,
                                                                ExitedInstance exited);

// The daemon's stop: stops every workspace in the table (those whose keeper was killed too) and every one a
// failed teardown left processes of, and waits for every one another teardown is taking down, a bounded number
// side by side; each failure is reported and the others go on.
boost::asio::awaitable<void> stop_all_process_workspaces(std::shared_ptr<ProcessBackend> backend);

// The endpoint for a new workspace, absent with no port source. A port that something on this host listens on
// is never handed out, nor one `starting` (workspaces being spawned) holds. Throws BackendError (Process) with
// the refusal when the fixed port is taken or every port of the range is. The caller holds the table's lock.
std::optional<boost::asio::ip::tcp::endpoint> assign_workspace_port(
    const PortSource& ports, const ProcessTable& table, Uuid workspace,
    const std::map<Uuid, std::optional<boost::asio::ip::tcp::endpoint>>& starting = {});

// The BackendError of a spawn that failed: "spawning {program}: {os error}".
BackendError map_spawn_error(const fs::OsError& error, const std::vector<std::string>& command);

// The environment a workspace starts with: the daemon's own without its DEAMON_ settings (one may hold the
// enrollment token), then the request's entries, then WORKSPACE_ID, WORKSPACE_DIR, PORT and the instance's
// `token` under `workspace_token_variable`. Throws
// BackendError when a request entry cannot be put into an environment (an empty name, or one holding "="
// or NUL; a value holding NUL).
process::Environment workspace_environment(Uuid workspace, const std::map<std::string, std::string>& request_env,
                                           const std::optional<std::filesystem::path>& workspace_root,
                                           const std::optional<boost::asio::ip::tcp::endpoint>& endpoint,
                                           const std::string& token);

// A connected stream to the workspace's port, or nothing: silently when the table has no endpoint for it,
// with WARN "cannot reach the workspace" when the connect fails.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> dial_process_workspace(
    std::shared_ptr<const ProcessBackend> backend, Uuid workspace);

}  // namespace wardend::sandbox
