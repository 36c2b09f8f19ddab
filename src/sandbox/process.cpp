#include "sandbox/process.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/async/attempt.hpp"
#include "base/async/blocking.hpp"
#include "base/async/socket.hpp"
#include "base/async/wait.hpp"
#include "base/log.hpp"
#include "sandbox/log_targets.hpp"

namespace wardend::sandbox {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view target = targets::process;

// How long processes that a killed keeper left get to die of SIGKILL (one stuck in the kernel may take a while).
constexpr std::chrono::milliseconds adopted_kill_limit{10000};

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

tcp::endpoint loopback(std::uint16_t port) { return tcp::endpoint(asio::ip::address_v4::loopback(), port); }

// Whether something on this host already listens on (or holds) 127.0.0.1:port: a process that outlived its
// workspace, or any other program. Such a port is never handed to a workspace, whose own server could not
// bind it and whose data streams would reach whatever holds it. Probed by binding, which touches nothing
// that listens there; address reuse lets a port pass that only lingering closed connections hold.
bool port_held(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;  // cannot tell: the workspace's own bind will
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool held = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return held;
}

}  // namespace

ProcessBackend::ProcessBackend(std::optional<std::vector<std::string>> command,
                               std::optional<std::filesystem::path> workspace_root, PortSource ports)
    : command_(std::move(command)), workspace_root_(std::move(workspace_root)), ports_(ports) {}

template <class F>
decltype(auto) ProcessBackend::with_table(F&& body) {
  std::lock_guard lock(mutex_);
  if (poisoned_) throw BackendError::process("workspace table poisoned");
  try {
    return body(table_);
  } catch (const BackendError&) {
    throw;  // a refusal: the table was left as it was
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

std::vector<Uuid> ProcessBackend::workspace_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<Uuid> ids;
  if (poisoned_) return ids;
  ids.reserve(table_.size());
  for (const auto& [id, entry] : table_) ids.push_back(id);
  return ids;
}

std::size_t ProcessBackend::workspace_count() const {
  std::lock_guard lock(mutex_);
  return poisoned_ ? 0 : table_.size();
}

std::optional<tcp::endpoint> ProcessBackend::endpoint_of(Uuid workspace) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::nullopt;
  auto it = table_.find(workspace);
  return it == table_.end() ? std::nullopt : it->second.endpoint;
}

bool has_process_workspace(const ProcessBackend& backend, Uuid workspace) {
  std::lock_guard lock(backend.mutex_);
  return !backend.poisoned_ && backend.table_.contains(workspace);
}

std::optional<tcp::endpoint> assign_workspace_port(const PortSource& ports, const ProcessTable& table, Uuid workspace) {
  if (const auto* fixed = std::get_if<PortSource::Fixed>(&ports.form)) {
    auto endpoint = loopback(fixed->port);
    for (const auto& [id, entry] : table) {
      if (entry.endpoint == endpoint) {
        throw BackendError::process(fmt::format(
            "refusing to open workspace {}: --workspace-port {} is already serving workspace {}, and this backend has "
            "no per-workspace network, so both would resolve to one address and its http/ws/file traffic would be "
            "delivered to the wrong workspace. Use --workspace-port-range for more than one workspace on this host.",
            workspace, fixed->port, id));
      }
    }
    if (port_held(fixed->port)) {
      throw BackendError::process(fmt::format(
          "refusing to open workspace {}: --workspace-port {} is already in use on this host by a process that is "
          "not one of this daemon's workspaces",
          workspace, fixed->port));
    }
    return endpoint;
  }
  if (const auto* range = std::get_if<PortSource::Range>(&ports.form)) {
    std::set<std::uint16_t> taken;
    for (const auto& [id, entry] : table) {
      if (entry.endpoint) taken.insert(entry.endpoint->port());
    }
    for (std::uint32_t port = range->first; port <= range->last; ++port) {
      auto candidate = static_cast<std::uint16_t>(port);
      if (!taken.contains(candidate) && !port_held(candidate)) return loopback(candidate);
    }
    throw BackendError::process(fmt::format(
        "refusing to open workspace {}: every port in {}-{} is already serving a workspace on this host", workspace,
        range->first, range->last));
  }
  return std::nullopt;
}

BackendError map_spawn_error(const fs::OsError& error, const std::vector<std::string>& command) {
  return BackendError::process(fmt::format("spawning {}: {}", command.empty() ? "" : command.front(), error.what()));
}

process::Environment workspace_environment(Uuid workspace, const std::map<std::string, std::string>& request_env,
                                           const std::optional<std::filesystem::path>& workspace_root,
                                           const std::optional<tcp::endpoint>& endpoint) {
  for (const auto& [name, value] : request_env) {
    if (auto problem = env_entry_problem(name, value)) {
      throw BackendError::process(
          fmt::format("refusing to open workspace {}: an entry of the request's env cannot be passed on: {}", workspace,
                      *problem));
    }
  }
  auto env = process::Environment::inherited();
  env.remove_prefixed("DEAMON_");
  for (const auto& [name, value] : request_env) env.set(name, value);
  // Set last, so that the daemon's own values win over request entries of the same names.
  env.set("WORKSPACE_ID", workspace.to_string());
  if (workspace_root) env.set("WORKSPACE_DIR", workspace_root->string());
  if (endpoint) env.set("PORT", std::to_string(endpoint->port()));
  return env;
}

void start_process_workspace(ProcessBackend& backend, Uuid workspace, const std::optional<std::string>& image,
                             const std::optional<proto::WorkspacePolicy>& policy,
                             const std::map<std::string, std::string>& env) {
  if (!backend.command_) throw BackendError::not_configured();
  const auto& argv = *backend.command_;
  // The lock stays held from the port choice to the insert: opens of this tier run one at a time.
  backend.with_table([&](ProcessTable& table) {
    if (table.contains(workspace)) return;  // already running: this request's image, policy and env are ignored
    if (backend.superseded(workspace, true)) return;  // a later close: it would stop what this started
    if (table.size() >= ProcessBackend::max_workspaces) {
      throw BackendError::process(fmt::format("refusing to open workspace {}: at the {}-workspace host cap", workspace,
                                              ProcessBackend::max_workspaces));
    }
    auto endpoint = assign_workspace_port(backend.ports_, table, workspace);
    process::Command command;
    command.argv = argv;
    command.env = workspace_environment(workspace, env, backend.workspace_root_, endpoint);
    if (auto problem = exec_total_problem(argv, command.env->to_strings())) {
      throw BackendError::process(fmt::format(
          "refusing to open workspace {}: the environment cannot be passed on: {}", workspace, *problem));
    }
    // What runs is looked up on the daemon's own PATH, never on one the request supplied.
    command.search_path = process::current_search_path();
    // A group of its own, so that a close reaches everything the workspace started; and a keeper, so that
    // nothing the workspace started outlives the daemon, however the daemon ends.
    command.new_process_group = true;
    command.kill_on_drop = true;
    command.under_keeper = true;

    log::info(target, "starting workspace (process backend — NOT isolation)",
              {{"workspace", workspace.to_string()},
               {"image", image ? fmt::format("Some({})", log::quote(*image)) : std::string("None")},
               {"policy_supplied", policy.has_value()},
               {"endpoint", endpoint ? fmt::format("Some({})", endpoint_text(*endpoint)) : std::string("None")}});
    try {
      table.emplace(workspace, ProcessWorkspace{process::spawn(command), endpoint});
    } catch (const fs::OsError& e) {
      throw map_spawn_error(e, argv);
    }
  });
}

bool ProcessBackend::superseded(Uuid workspace, bool open) const {
  auto it = requests_.find(workspace);
  return it != requests_.end() && it->second.last_open != open;
}

void note_process_open(ProcessBackend& backend, Uuid workspace) {
  std::lock_guard lock(backend.mutex_);
  auto& requests = backend.requests_[workspace];
  ++requests.pending;
  requests.last_open = true;
}

bool begin_process_close(ProcessBackend& backend, Uuid workspace) {
  std::lock_guard lock(backend.mutex_);
  if (backend.poisoned_) return false;
  // An open accepted before may not have started its process yet: the close must come after it, not be lost.
  if (!backend.table_.contains(workspace) && !backend.requests_.contains(workspace)) return false;
  auto& requests = backend.requests_[workspace];
  ++requests.pending;
  requests.last_open = false;
  return true;
}

// One accepted request of a workspace has ended, however its task ended: the record goes with the last one.
class RequestEnd {
 public:
  RequestEnd(ProcessBackend& backend, Uuid workspace) : backend_(backend), workspace_(workspace) {}
  RequestEnd(const RequestEnd&) = delete;
  RequestEnd& operator=(const RequestEnd&) = delete;
  ~RequestEnd() {
    std::lock_guard lock(backend_.mutex_);
    auto it = backend_.requests_.find(workspace_);
    if (it != backend_.requests_.end() && it->second.pending > 0 && --it->second.pending == 0) {
      backend_.requests_.erase(it);
    }
  }

 private:
  ProcessBackend& backend_;
  Uuid workspace_;
};

namespace {

// Leaves the stopping set when the stop ends, reaped or not, and wakes the opens waiting for it.
class StoppingMark {
 public:
  StoppingMark(std::mutex& mutex, std::set<Uuid>& stopping, async::Broadcast& stopped, Uuid workspace)
      : mutex_(mutex), stopping_(stopping), stopped_(stopped), workspace_(workspace) {}
  StoppingMark(const StoppingMark&) = delete;
  StoppingMark& operator=(const StoppingMark&) = delete;
  ~StoppingMark() {
    {
      std::lock_guard lock(mutex_);
      stopping_.erase(workspace_);
    }
    stopped_.notify_all();
  }

 private:
  std::mutex& mutex_;
  std::set<Uuid>& stopping_;
  async::Broadcast& stopped_;
  Uuid workspace_;
};

}  // namespace

asio::awaitable<void> ProcessBackend::stop(std::shared_ptr<ProcessBackend> backend, Uuid workspace,
                                           bool unless_reopened) {
  auto entry = backend->with_table([&](ProcessTable& table) -> std::optional<ProcessWorkspace> {
    if (unless_reopened && backend->superseded(workspace, false)) return std::nullopt;
    auto node = table.extract(workspace);
    if (node.empty()) return std::nullopt;
    backend->stopping_.insert(workspace);
    return std::move(node.mapped());
  });
  if (!entry) co_return;
  StoppingMark mark(backend->mutex_, backend->stopping_, backend->stopped_, workspace);
  log::info(target, "stopping workspace", {{"workspace", workspace.to_string()}});
  try {
    entry->child.kill_group(SIGKILL);
  } catch (const fs::OsError& e) {
    throw BackendError::process(fmt::format("stopping workspace: {}", e.what()));
  }
  try {
    co_await entry->child.async_wait();
  } catch (const fs::OsError& e) {
    throw BackendError::process(fmt::format("stopping workspace: {}", e.what()));
  }
  // The keeper ends only once nothing is left below it; but a keeper killed from outside (the workspace can:
  // it runs as the same user) handed what it kept to the daemon.
  co_await end_adopted_processes(workspace);
}

asio::awaitable<void> end_adopted_processes(std::optional<Uuid> workspace) {
  auto end_them = [] { return process::end_adopted_children(adopted_kill_limit); };
  std::vector<pid_t> running = co_await async::run_blocking(std::move(end_them));  // named: rule 5
  if (running.empty()) co_return;
  std::string pids;
  for (pid_t pid : running) pids += (pids.empty() ? "" : " ") + std::to_string(pid);
  throw BackendError::process(fmt::format(
      "stopping workspace{}: {} process(es) left behind by a killed keeper still run after SIGKILL (pids {})",
      workspace ? " " + workspace->to_string() : std::string(), running.size(), pids));
}

asio::awaitable<void> stop_process_workspace(std::shared_ptr<ProcessBackend> backend, Uuid workspace) {
  co_await ProcessBackend::stop(std::move(backend), workspace, false);
}

asio::awaitable<void> open_process_workspace(std::shared_ptr<ProcessBackend> backend, OpenRequest request) {
  RequestEnd end(*backend, request.workspace);
  for (;;) {
    auto ticket = backend->stopped_.prepare();
    bool stopping = false;
    {
      std::lock_guard lock(backend->mutex_);
      stopping = backend->stopping_.contains(request.workspace);
    }
    if (!stopping) break;
    co_await backend->stopped_.wait(ticket);
  }
  start_process_workspace(*backend, request.workspace, request.image, request.policy, request.env);
}

asio::awaitable<void> close_process_workspace(std::shared_ptr<ProcessBackend> backend, Uuid workspace) {
  RequestEnd end(*backend, workspace);
  co_await ProcessBackend::stop(backend, workspace, true);
}

asio::awaitable<void> stop_all_process_workspaces(std::shared_ptr<ProcessBackend> backend) {
  for (const auto& id : backend->workspace_ids()) {
    if (!has_process_workspace(*backend, id)) continue;
    auto stopped = co_await async::attempt(stop_process_workspace(backend, id));
    if (stopped.failed()) {
      // Reported under the face's target, where the stop of every tier reports.
      log::error(targets::backend, "could not stop a workspace process while the daemon stops",
                 {{"report_name", "daemon.shutdown_close_failed"},
                  {"workspace", id.to_string()},
                  {"error", error_message(stopped.error)}});
    }
  }
  // Whatever a killed keeper handed over and no stop above ended (its workspace's stop failed first).
  auto ended = co_await async::attempt(end_adopted_processes(std::nullopt));
  if (ended.failed()) {
    log::error(targets::backend, "could not end the processes a killed keeper left while the daemon stops",
               {{"report_name", "daemon.shutdown_close_failed"}, {"error", error_message(ended.error)}});
  }
}

asio::awaitable<std::optional<tcp::socket>> dial_process_workspace(std::shared_ptr<const ProcessBackend> backend,
                                                                   Uuid workspace) {
  auto endpoint = backend->endpoint_of(workspace);
  if (!endpoint) co_return std::nullopt;
  auto socket = async::open_socket(co_await asio::this_coro::executor, tcp::v4());
  auto [ec] = co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
  if (async::is_cancellation(ec)) throw boost::system::system_error(ec);
  if (ec) {
    log::warn(targets::backend, "cannot reach the workspace",
              {{"workspace", workspace.to_string()},
               {"error", fs::describe_os_error(ec.value())},
               {"endpoint", endpoint_text(*endpoint)}});
    co_return std::nullopt;
  }
  co_return std::move(socket);
}

}  // namespace wardend::sandbox
