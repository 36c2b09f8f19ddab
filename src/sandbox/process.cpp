#include "sandbox/process.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <array>
#include <thread>
#include <set>
#include <utility>

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/async/attempt.hpp"
#include "base/async/blocking.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/socket.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/async/wait.hpp"
#include "base/log.hpp"
#include "sandbox/log_targets.hpp"

namespace wardend::sandbox {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view target = targets::process;

// How long a teardown takes at most: its keeper's end, then what carries its tokens dying of SIGKILL (one stuck in
// the kernel may take a while).
constexpr std::chrono::milliseconds teardown_limit{10000};
// How long a live keeper gets to end its tree before the teardown kills it and ends what it kept itself: a keeper
// waits for ever for a process below it that does not end on SIGKILL.
constexpr std::chrono::milliseconds keeper_grace = teardown_limit / 2;
// How long the rounds over what carries the tokens get at least, whatever the keeper took.
constexpr std::chrono::milliseconds least_rounds{1000};
// How many teardowns the daemon's stop runs at once: each walks /proc on a blocking thread, and a stuck one holds
// its slot for the whole limit.
constexpr std::size_t stop_parallelism = 16;

// The pids of a list of lists, each once, in order; past the first hundred, only how many more (a round cut short
// over thousands of processes must not make a failure text of tens of kilobytes).
std::string pid_list(const std::vector<std::vector<pid_t>>& lists, std::size_t& count) {
  constexpr std::size_t shown = 100;
  std::set<pid_t> pids;
  for (const auto& list : lists) pids.insert(list.begin(), list.end());
  count = pids.size();
  std::string out;
  std::size_t listed = 0;
  for (auto it = pids.begin(); it != pids.end() && listed < shown; ++it, ++listed) {
    out += (out.empty() ? "" : " ") + std::to_string(*it);
  }
  if (count > shown) out += fmt::format(" and {} more", count - shown);
  return out;
}

// What a teardown could not end, in words.
std::string describe_unended(Uuid workspace, const Unended& unended) {
  std::vector<std::string> parts;
  std::size_t count = 0;
  if (auto pids = pid_list(unended.running, count); count > 0) {
    parts.push_back(fmt::format("{} process(es) left behind by a killed keeper still run after SIGKILL (pids {})",
                                count, pids));
  }
  if (auto pids = pid_list(unended.unread, count); count > 0) {
    parts.push_back(fmt::format(
        "{} process(es) that started after its keeper could not be read, so may carry its token (pids {})", count,
        pids));
  }
  if (auto pids = pid_list(unended.handed, count); count > 0) {
    parts.push_back(fmt::format(
        "{} process(es) carrying its token ended as the time ran out, and what they left was not looked at (pids {})",
        count, pids));
  }
  if (auto pids = pid_list(unended.unreached, count); count > 0) {
    parts.push_back(fmt::format("{} process(es) were not looked at before the time ran out, so may carry its token "
                                "(pids {})",
                                count, pids));
  }
  return fmt::format("stopping workspace {}: {}", workspace, fmt::join(parts, "; "));
}

// A new instance's token: 128 bits from the OpenSSL generator, as 32 hexadecimal digits.
std::string new_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw BackendError::process("the random number generator failed");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
  }
  return out;
}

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

ProcessBackend::~ProcessBackend() {
  std::unique_ptr<KeeperWatcher> watcher;
  {
    std::lock_guard lock(mutex_);
    watcher = std::move(watcher_);
  }
  watcher.reset();  // first, outside the lock its last note may still take: it reaches into the rest
  // The table's keepers end their trees as they go; what killed keepers left is ended here.
  std::vector<Marked> marks;
  for (auto& [id, entry] : table_) {
    if (entry.child.keeper_killed().value_or(false)) marks.push_back({entry.token, entry.born});
  }
  if (!marks.empty()) end_marked(*host_teardown_view(), marks, teardown_limit);
}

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
  for (const auto& [id, entry] : table_) {
    if (!entry.keeper_killed) ids.push_back(id);
  }
  return ids;
}

std::size_t ProcessBackend::workspace_count() const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return 0;
  return static_cast<std::size_t>(
      std::count_if(table_.begin(), table_.end(), [](const auto& entry) { return !entry.second.keeper_killed; }));
}

std::optional<tcp::endpoint> ProcessBackend::endpoint_of(Uuid workspace) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::nullopt;
  auto it = table_.find(workspace);
  return it == table_.end() || it->second.keeper_killed ? std::nullopt : it->second.endpoint;
}

bool has_process_workspace(const ProcessBackend& backend, Uuid workspace) {
  std::lock_guard lock(backend.mutex_);
  return !backend.poisoned_ && backend.table_.contains(workspace);
}

std::optional<tcp::endpoint> assign_workspace_port(const PortSource& ports, const ProcessTable& table, Uuid workspace,
                                                   const std::map<Uuid, std::optional<tcp::endpoint>>& starting) {
  std::map<Uuid, std::optional<tcp::endpoint>> held = starting;
  for (const auto& [id, entry] : table) held.emplace(id, entry.endpoint);
  if (const auto* fixed = std::get_if<PortSource::Fixed>(&ports.form)) {
    auto endpoint = loopback(fixed->port);
    for (const auto& [id, held_endpoint] : held) {
      if (held_endpoint == endpoint) {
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
    for (const auto& [id, held_endpoint] : held) {
      if (held_endpoint) taken.insert(held_endpoint->port());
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
                                           const std::optional<tcp::endpoint>& endpoint,
                                           const std::string& token) {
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
  env.set(std::string(workspace_token_variable), token);
  return env;
}

std::optional<ProcessBackend::Reservation> ProcessBackend::reserve(Uuid workspace) {
  if (!command_) throw BackendError::not_configured();
  return with_table([&](ProcessTable& table) -> std::optional<Reservation> {
    if (table.contains(workspace) || starting_.contains(workspace)) return std::nullopt;  // already running
    if (superseded(workspace, true)) return std::nullopt;  // a later close: it would stop what this started
    if (table.size() + starting_.size() >= max_workspaces) {
      throw BackendError::process(fmt::format("refusing to open workspace {}: at the {}-workspace host cap", workspace,
                                              max_workspaces));
    }
    auto endpoint = assign_workspace_port(ports_, table, workspace, starting_);
    auto token = new_token();
    starting_.emplace(workspace, endpoint);
    return Reservation{workspace, endpoint, std::move(token)};
  });
}

void ProcessBackend::unreserve(Uuid workspace) {
  {
    std::lock_guard lock(mutex_);
    starting_.erase(workspace);
  }
  settled_.notify_all();
}

process::Command ProcessBackend::prepare(const Reservation& reservation, const std::optional<std::string>& image,
                                         const std::optional<proto::WorkspacePolicy>& policy,
                                         const std::map<std::string, std::string>& env) {
  const Uuid workspace = reservation.workspace;
  const auto& endpoint = reservation.endpoint;
  try {
    const auto& argv = *command_;
    process::Command command;
    command.argv = argv;
    command.env = workspace_environment(workspace, env, workspace_root_, endpoint, reservation.token);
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
    return command;
  } catch (...) {
    unreserve(workspace);
    throw;
  }
}

void ProcessBackend::admit(const Reservation& reservation, std::optional<process::Child> keeper) {
  {
    std::lock_guard lock(mutex_);
    starting_.erase(reservation.workspace);
    // (A poisoned table takes no more workspaces: the dropped handle kills what it started.)
    if (keeper && !poisoned_) {
      watch_keeper(reservation.workspace, *keeper);
      const auto stat = process::stat_of(keeper->pid());  // not reaped yet: the pid is still the keeper's
      ProcessWorkspace entry{std::move(*keeper), reservation.endpoint, reservation.token, false,
                             stat ? stat->start : 0};
      table_.emplace(reservation.workspace, std::move(entry));
    }
  }
  settled_.notify_all();
}

// A thread that waits on a pidfd of every keeper and tells the backend of each end. Not a task of the runtime:
// a wait that lasts as long as a workspace would keep an io_context that runs to its end (a test's) from ending.
// Owned by the backend, which stops and joins it before anything else of it goes.
class ProcessBackend::KeeperWatcher {
 public:
  explicit KeeperWatcher(ProcessBackend& backend) : backend_(backend) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || stop_ < 0) throw fs::OsError(errno);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = stop_;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &event) != 0) throw fs::OsError(errno);
    thread_ = std::thread([this] { run(); });
  }
  KeeperWatcher(const KeeperWatcher&) = delete;
  KeeperWatcher& operator=(const KeeperWatcher&) = delete;
  ~KeeperWatcher() {
    std::uint64_t one = 1;
    while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    for (const auto& [fd, watched] : watched_) ::close(fd);
    ::close(stop_);
    ::close(epoll_);
  }

  // Takes `ended` (a pidfd of `keeper`).
  void add(int ended, Uuid workspace, pid_t keeper) {
    {
      std::lock_guard lock(mutex_);
      watched_.emplace(ended, Watched{workspace, keeper});
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.fd = ended;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, ended, &event) != 0) {
      std::lock_guard lock(mutex_);
      watched_.erase(ended);
      ::close(ended);
    }
  }

 private:
  struct Watched {
    Uuid workspace;
    pid_t keeper;
  };

  void run() {
    std::array<epoll_event, 16> events;
    for (;;) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == stop_) return;
        std::optional<Watched> ended;
        {
          std::lock_guard lock(mutex_);
          if (auto node = watched_.extract(fd); !node.empty()) ended = node.mapped();
        }
        ::close(fd);
        if (ended) backend_.note_keeper_end(ended->workspace, ended->keeper);
      }
    }
  }

  ProcessBackend& backend_;
  int epoll_ = -1;
  int stop_ = -1;
  std::mutex mutex_;
  std::map<int, Watched> watched_;  // under `mutex_`, by pidfd
  std::thread thread_;
};

void ProcessBackend::watch_keeper(Uuid workspace, const process::Child& keeper) {
  int ended = keeper.exit_descriptor();
  if (ended < 0) return;  // no pidfds: a killed keeper is then found at the workspace's close only
  try {
    if (!watcher_) watcher_ = std::make_unique<KeeperWatcher>(*this);
  } catch (const fs::OsError& e) {
    ::close(ended);
    log::warn(target, "cannot watch workspace keepers; a killed one is found at its workspace's close only",
              {{"error", e}});
    return;
  }
  watcher_->add(ended, workspace, keeper.pid());
}

void start_process_workspace(ProcessBackend& backend, Uuid workspace, const std::optional<std::string>& image,
                             const std::optional<proto::WorkspacePolicy>& policy,
                             const std::map<std::string, std::string>& env) {
  auto reservation = backend.reserve(workspace);
  if (!reservation) return;  // already running: this request's image, policy and env are ignored
  auto command = backend.prepare(*reservation, image, policy, env);
  std::optional<process::Child> keeper;
  try {
    keeper.emplace(process::spawn(command));
  } catch (const fs::OsError& e) {
    backend.admit(*reservation, std::nullopt);
    throw map_spawn_error(e, command.argv);
  }
  backend.admit(*reservation, std::move(keeper));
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
  // Another teardown (the exit scan, the daemon's stop) may have taken it out of the table and still be ending
  // what it started: the close is done when that one is, and answers with its outcome.
  // A failed teardown may have left processes carrying its token: the close ends them, or says they still run.
  if (!backend.table_.contains(workspace) && !backend.requests_.contains(workspace) &&
      !backend.stopping_.contains(workspace) && !backend.left_.contains(workspace)) {
    return false;
  }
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

// Leaves the stopping set when the stop ends, reaped or not, with how it came out, and wakes the requests waiting
// for it.
class ProcessBackend::StoppingMark {
 public:
  using Stopping = std::map<Uuid, std::shared_ptr<StopOutcome>>;
  StoppingMark(std::mutex& mutex, Stopping& stopping, async::Broadcast& stopped, Uuid workspace,
               std::shared_ptr<StopOutcome> outcome)
      : mutex_(mutex), stopping_(stopping), stopped_(stopped), workspace_(workspace), outcome_(std::move(outcome)) {}
  StoppingMark(const StoppingMark&) = delete;
  StoppingMark& operator=(const StoppingMark&) = delete;
  ~StoppingMark() {
    {
      std::lock_guard lock(mutex_);
      if (auto it = stopping_.find(workspace_); it != stopping_.end() && it->second == outcome_) stopping_.erase(it);
      outcome_->ended = true;
      if (!succeeded_ && !outcome_->failure) outcome_->failure = "the stop was abandoned";
    }
    stopped_.notify_all();
  }
  void succeeded() { succeeded_ = true; }
  void failed(std::string failure) {
    std::lock_guard lock(mutex_);
    outcome_->failure = std::move(failure);
  }

 private:
  std::mutex& mutex_;
  Stopping& stopping_;
  async::Broadcast& stopped_;
  Uuid workspace_;
  std::shared_ptr<StopOutcome> outcome_;
  bool succeeded_ = false;
};

asio::awaitable<void> ProcessBackend::settle(std::shared_ptr<ProcessBackend> backend, Uuid workspace, bool stops) {
  for (;;) {
    auto ticket = backend->settled_.prepare();
    bool busy = false;
    {
      std::lock_guard lock(backend->mutex_);
      busy = backend->starting_.contains(workspace) || (stops && backend->stopping_.contains(workspace));
    }
    if (!busy) co_return;
    co_await backend->settled_.wait(ticket);
  }
}

asio::awaitable<bool> ProcessBackend::stop(std::shared_ptr<ProcessBackend> backend, Uuid workspace,
                                           bool unless_reopened, std::optional<std::string> instance) {
  struct Taken {
    std::optional<ProcessWorkspace> entry;
    std::vector<Marked> left;
  };
  for (;;) {
    co_await settle(backend, workspace, false);  // a spawn under way is stopped once it is in the table
    std::shared_ptr<StopOutcome> outcome, under_way;
    auto taken = backend->with_table([&](ProcessTable& table) -> std::optional<Taken> {
      if (unless_reopened && backend->superseded(workspace, false)) return std::nullopt;
      auto it = table.find(workspace);
      const bool held = it != table.end() && (!instance || it->second.token == *instance);
      // The exit scan and a re-open name one instance and take only that one; a close or the daemon's stop that
      // finds another teardown of the workspace under way answers as that one does.
      if (instance && !held) return std::nullopt;
      if (!held) {
        if (auto stopping = backend->stopping_.find(workspace); stopping != backend->stopping_.end()) {
          under_way = stopping->second;
          return std::nullopt;
        }
      }
      Taken found;
      if (held) found.entry = std::move(table.extract(it).mapped());
      // Every teardown answers for every token of the workspace, so that one waiting for it hears of them all.
      if (auto node = backend->left_.extract(workspace); !node.empty()) found.left = std::move(node.mapped());
      if (!found.entry && found.left.empty()) return std::nullopt;
      outcome = std::make_shared<StopOutcome>();
      backend->stopping_.insert_or_assign(workspace, outcome);
      return found;
    });
    if (under_way) {
      // Taken down by another teardown (a close beside the exit scan or a re-open, the daemon's stop beside a
      // close): done when that one is, and as it ended. What it could not end stays known for the next close or
      // the stop; what came of the workspace since it began is this one's to take.
      for (;;) {
        auto ticket = backend->settled_.prepare();
        {
          std::lock_guard lock(backend->mutex_);
          if (under_way->ended) break;
        }
        co_await backend->settled_.wait(ticket);
      }
      if (under_way->failure) throw BackendError::process(*under_way->failure);
      continue;
    }
    if (!taken) co_return false;
    StoppingMark mark(backend->mutex_, backend->stopping_, backend->settled_, workspace, outcome);
    try {
      co_await take_down(backend, workspace, std::move(taken->entry), std::move(taken->left));
    } catch (const BackendError& e) {
      mark.failed(e.text());
      throw;
    }
    mark.succeeded();
    co_return true;
  }
}

asio::awaitable<void> ProcessBackend::take_down(std::shared_ptr<ProcessBackend> backend, Uuid workspace,
                                                std::optional<ProcessWorkspace> entry, std::vector<Marked> left) {
  log::info(target, "stopping workspace", {{"workspace", workspace.to_string()}});
  // One limit for the whole teardown, whatever its keeper's state and however many tokens it answers for.
  const auto deadline = async::Clock::now() + teardown_limit;
  // The tokens of what may run outside the keeper: a killed keeper's (it handed what it kept to the daemon, where
  // it is known by its token; the workspace can kill it, as it runs as the same user) and earlier failures'.
  std::vector<Marked> marks = std::move(left);
  if (entry) {
    bool keeper_runs = false;
    // However this part fails (a signal or a pidfd refused, the wait cancelled), what the tokens taken so far
    // mark may still run, the keeper's own included once it may have been killed: they stay known.
    try {
      entry->child.kill_group(SIGKILL);  // cuts its lifeline: the keeper ends its tree, then itself
      const auto ended = co_await async::within(keeper_grace, entry->child.async_wait());
      if (!ended) {
        // It waits for something below it that does not end: killed, it hands what it kept to the daemon.
        entry->child.kill_keeper();
        const auto killed = co_await async::within_until(deadline, entry->child.async_wait());
        keeper_runs = !killed;
      }
    } catch (const fs::OsError& e) {
      marks.push_back({entry->token, entry->born});
      backend->keep_left(workspace, std::move(marks));
      throw BackendError::process(fmt::format("stopping workspace: {}", e.what()));
    } catch (...) {
      marks.push_back({entry->token, entry->born});
      backend->keep_left(workspace, std::move(marks));
      throw;
    }
    if (keeper_runs) {
      marks.push_back({entry->token, entry->born});
      backend->keep_left(workspace, std::move(marks));
      throw BackendError::process(fmt::format("stopping workspace {}: its keeper (pid {}) still runs after SIGKILL",
                                              workspace, entry->child.pid()));
    }
    // The keeper ends only once nothing is left below it, unless it was killed.
    if (entry->child.keeper_killed().value_or(false)) marks.push_back({entry->token, entry->born});
  }
  if (marks.empty()) co_return;
  const auto limit = std::max(
      least_rounds, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - async::Clock::now()));
  auto end_them = [marks, limit] {
    auto unended = end_marked(*host_teardown_view(), marks, limit);
    process::reap_unwaited_children();  // what ended by itself meanwhile, without the token to show for it
    return unended;
  };
  std::optional<Unended> ended;
  try {
    ended = co_await async::run_blocking_to_end(std::move(end_them));  // named: rule 5
  } catch (...) {
    backend->keep_left(workspace, marks);  // nothing was ruled out
    throw;
  }
  const Unended& unended = *ended;
  if (unended.none()) co_return;
  backend->keep_left(workspace, unended.kept(marks));
  throw BackendError::process(describe_unended(workspace, unended));
}

void ProcessBackend::keep_left(Uuid workspace, std::vector<Marked> tokens) {
  if (tokens.empty()) return;
  std::lock_guard lock(mutex_);
  auto& known = left_[workspace];
  for (auto& token : tokens) {
    if (std::find(known.begin(), known.end(), token) == known.end()) known.push_back(std::move(token));
  }
}

void ProcessBackend::note_keeper_end(Uuid workspace, pid_t keeper) {
  {
    std::lock_guard lock(mutex_);
    auto it = table_.find(workspace);
    // Gone, or another instance: a stop took it down, what it left included.
    if (it == table_.end() || it->second.child.pid() != keeper || it->second.keeper_killed) return;
    if (!it->second.child.keeper_killed().value_or(false)) return;  // it ended on its own terms
    it->second.keeper_killed = true;
  }
  log::warn(target, "a workspace's keeper was killed; the workspace has exited", {{"workspace", workspace.to_string()}});
}

asio::awaitable<void> stop_process_workspace(std::shared_ptr<ProcessBackend> backend, Uuid workspace) {
  co_await ProcessBackend::stop(std::move(backend), workspace, false);
}

asio::awaitable<void> open_process_workspace(std::shared_ptr<ProcessBackend> backend, OpenRequest request) {
  RequestEnd end(*backend, request.workspace);
  const Uuid workspace = request.workspace;
  for (;;) {
    // After a stop still under way has reaped the process (whose port it may hold), and after a start of it.
    co_await ProcessBackend::settle(backend, workspace, true);
    std::optional<std::string> exited;  // the token of the instance whose keeper was killed
    {
      std::lock_guard lock(backend->mutex_);
      auto it = backend->table_.find(workspace);
      if (it != backend->table_.end() && it->second.keeper_killed) exited = it->second.token;
    }
    if (!exited) break;
    // Its keeper was killed: what it left is ended before the workspace starts again. The teardown answers for
    // what earlier failed teardowns left too (a close waiting for it hears of them), but what still carries only
    // their tokens is a close's or the daemon's stop's to report, not this open's to fail on.
    const std::string token = *exited;
    auto stopped = co_await async::attempt(ProcessBackend::stop(backend, workspace, false, std::move(exited)));
    if (stopped.failed()) {
      bool own_left = false;
      {
        std::lock_guard lock(backend->mutex_);
        if (auto it = backend->left_.find(workspace); it != backend->left_.end()) {
          own_left = std::any_of(it->second.begin(), it->second.end(),
                                 [&](const Marked& mark) { return mark.token == token; });
        }
      }
      if (own_left) std::rethrow_exception(stopped.error);
      log::warn(target, "what earlier teardowns of the workspace left still runs; it starts again beside it",
                {{"workspace", workspace.to_string()}, {"error", error_message(stopped.error)}});
    }
  }
  auto reservation = backend->reserve(workspace);
  if (!reservation) co_return;  // already running: this request's image, policy and env are ignored
  auto command = backend->prepare(*reservation, request.image, request.policy, request.env);
  // Spawned, and its keeper's report awaited, on the blocking pool and outside the table's lock: the opens in
  // flight start side by side.
  auto spawn_it = [command] {
    std::optional<process::Child> keeper;
    std::optional<fs::OsError> failed;
    try {
      keeper.emplace(process::spawn(command));
    } catch (const fs::OsError& e) {
      failed = e;
    }
    return std::make_pair(std::move(keeper), std::move(failed));
  };
  auto spawned = co_await async::run_blocking_to_end(std::move(spawn_it));  // named: rule 5
  backend->admit(*reservation, std::move(spawned.first));
  if (spawned.second) throw map_spawn_error(*spawned.second, command.argv);
}

asio::awaitable<void> close_process_workspace(std::shared_ptr<ProcessBackend> backend, Uuid workspace) {
  RequestEnd end(*backend, workspace);
  co_await ProcessBackend::stop(backend, workspace, true);
}

std::vector<ExitedInstance> exited_process_workspaces(const ProcessBackend& backend) {
  std::vector<ExitedInstance> exited;
  std::lock_guard lock(backend.mutex_);
  for (const auto& [id, entry] : backend.table_) {
    if (entry.keeper_killed) exited.push_back({id, entry.token});
  }
  return exited;
}

asio::awaitable<bool> take_down_exited_process_workspace(std::shared_ptr<ProcessBackend> backend,
                                                         ExitedInstance exited) {
  const Uuid id = exited.workspace;
  // Only the instance found exited: one reopened since runs on.
  auto stopped = co_await async::attempt(ProcessBackend::stop(backend, id, false, std::move(exited.token)));
  if (stopped.failed()) {
    log::error(targets::backend, "could not end what a workspace's killed keeper left",
               {{"workspace", id.to_string()}, {"error", error_message(stopped.error)}});
    std::rethrow_exception(stopped.error);
  }
  if (!*stopped.value) co_return false;
  log::error(targets::backend,
             "the workspace killed its keeper; ended what it left so that the relay drops it and the next open "
             "starts it again",
             {{"report_name", "daemon.workspace_exited"}, {"workspace", id.to_string()}});
  co_return true;
}

namespace {

// One teardown of the daemon's stop; its failure is reported. The slot goes back when it has ended (or, cancelled,
// when the permit is dropped).
asio::awaitable<void> stop_at_daemon_stop(std::shared_ptr<ProcessBackend> backend, Uuid id,
                                          async::Semaphore::Permit slot) {
  auto stopped = co_await async::attempt(stop_process_workspace(backend, id));
  if (stopped.failed()) {
    // Reported under the face's target, where the stop of every tier reports.
    log::error(targets::backend, "could not stop a workspace process while the daemon stops",
               {{"report_name", "daemon.shutdown_close_failed"},
                {"workspace", id.to_string()},
                {"error", error_message(stopped.error)}});
  }
  slot.release();
}

}  // namespace

asio::awaitable<void> stop_all_process_workspaces(std::shared_ptr<ProcessBackend> backend) {
  std::set<Uuid> ids;  // those whose keeper was killed too, those another teardown is taking down, and what
                       // failed teardowns left
  {
    std::lock_guard lock(backend->mutex_);
    for (const auto& [id, entry] : backend->table_) ids.insert(id);
    for (const auto& [id, outcome] : backend->stopping_) ids.insert(id);
    for (const auto& [id, tokens] : backend->left_) ids.insert(id);
  }
  // Side by side, so that workspaces that cannot be ended cost the stop about one teardown's limit, not one each.
  auto executor = co_await asio::this_coro::executor;
  async::Semaphore slots(stop_parallelism);
  std::vector<async::Task> stops;
  for (const auto& id : ids) {
    async::Semaphore::Permit slot = co_await slots.acquire();
    stops.push_back(async::Task::spawn(executor, stop_at_daemon_stop(backend, id, std::move(slot))));
  }
  for (const auto& stop : stops) co_await stop.join();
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
