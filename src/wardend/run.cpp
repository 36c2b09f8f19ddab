#include "wardend/run.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <type_traits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/attempt.hpp"
#include "base/async/blocking.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/semaphore.hpp"
#include "base/clock.hpp"
#include "base/http/url.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "sandbox/metrics.hpp"
#include "tunnel/data.hpp"
#include "tunnel/control.hpp"
#include "tunnel/local.hpp"
#include "tunnel/session.hpp"
#include "wardend/audit.hpp"
#include "wardend/backoff.hpp"
#include "wardend/exit_watch.hpp"
#include "wardend/heartbeat.hpp"
#include "wardend/lock.hpp"
#include "wardend/state.hpp"
#include "wardend/workspace_tasks.hpp"
#include "wardend/tier.hpp"

namespace wardend {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr std::string_view target = "wardend::run";
constexpr std::chrono::seconds send_deadline{10};
constexpr std::size_t open_permits = 8;
constexpr std::chrono::milliseconds in_flight_grace{30000};

// What the run loop borrows from the run command for its whole life.
struct Daemon {
  const RunSettings& settings;
  const enroll::DaemonIdentity& identity;
  const EnrolledState& enrolled;
  std::shared_ptr<sandbox::WorkspaceBackend> backend;
  std::shared_ptr<AuditLog> audit;
  std::optional<sandbox::CpuTimes> cpu_sample;
  OpenPermits open_limit;
  RecordOrder records;  // each workspace's open and close records, in the order they were accepted
  async::TaskSet workspace_tasks;  // open and close tasks; awaited (bounded) when the daemon stops
  OpenRepeats repeats{};  // the opens under way that a re-sent open of their workspace joins
};

// The data plane reaches workspaces through the tier chosen at start.
class BackendDialer final : public tunnel::WorkspaceDialer {
 public:
  explicit BackendDialer(std::shared_ptr<const sandbox::WorkspaceBackend> backend) : backend_(std::move(backend)) {}
  asio::awaitable<std::optional<asio::ip::tcp::socket>> dial(const Uuid& workspace) override {
    return sandbox::dial_workspace(backend_, workspace);
  }

 private:
  std::shared_ptr<const sandbox::WorkspaceBackend> backend_;
};

tunnel::DataPlaneContext fresh_context(const RunSettings& settings, std::shared_ptr<sandbox::WorkspaceBackend> backend) {
  auto idle = settings.data_idle_timeout ? static_cast<std::uint64_t>(settings.data_idle_timeout->count()) : 0;
  return tunnel::make_data_plane_context(std::make_shared<BackendDialer>(std::move(backend)), idle);
}

// Sends with a deadline: true when queued, false when the deadline passed. A session that has ended throws
// its cause ("control writer stopped", or the multiplexer's failure) at once, not at the deadline.
asio::awaitable<bool> send_within(tunnel::TunnelSession& session, proto::ControlMessage message) {
  return async::within(send_deadline, session.send(std::move(message)));
}

// One heartbeat: snapshot the pending reports, build, queue, and drop the reports once queued.
// Returns false when a deadline was given and passed.
asio::awaitable<bool> send_heartbeat(Daemon& d, tunnel::TunnelSession& session, bool with_deadline,
                                     std::string_view context) {
  auto batch = d.settings.report_queue->snapshot_pending_reports();
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  for (const auto& r : batch) ids.push_back(r.report_id);
  auto hb = co_await build_heartbeat(d.enrolled.daemon_id, d.enrolled.org_id, *d.backend, d.settings.data_dir,
                                     d.cpu_sample, std::move(batch));
  proto::ControlMessage message{std::move(hb)};
  if (with_deadline) {
    bool queued = co_await async::with_context_async(std::string(context), send_within(session, std::move(message)));
    if (!queued) co_return false;
  } else {
    co_await async::with_context_async(std::string(context), session.send(std::move(message)));
  }
  d.settings.report_queue->remove_sent_reports(ids);
  co_return true;
}

// Handles one inbound message; false ends the connection without an error.
asio::awaitable<bool> handle_control_message(Daemon& d, tunnel::TunnelSession& session, proto::ControlMessage message) {
  if (auto* open = std::get_if<proto::OpenWorkspace>(&message)) {
    // A repeat of the open under way is that open's to answer: nothing of it is kept.
    if (d.repeats.join(open->workspace, session.outbound())) co_return true;
    // An open accepted while an earlier one's task still runs shares its permit.
    auto permit = d.open_limit.take(open->workspace);
    if (!permit) {
      log::warn(target, "at the open concurrency limit; refusing this open", {{"workspace", open->workspace.to_string()}});
      proto::WorkspaceOpened refusal{.workspace = open->workspace,
                                     .ok = false,
                                     .reason = "daemon is at its open concurrency limit",
                                     .code = proto::OpenFailureCode::ConcurrencyLimit};
      proto::ControlMessage message{std::move(refusal)};
      bool queued = co_await async::with_context_async("failed to refuse an open_workspace", send_within(session, std::move(message)));
      if (!queued) {
        log::warn(target, "refusal ack stalled; the relay is not draining, reconnecting");
        co_return false;
      }
      co_return true;
    }
    sandbox::OpenRequest request{open->workspace, std::move(open->image), std::move(open->policy),
                                 open->env.value_or(std::map<std::string, std::string>{})};
    // Its place among the workspace's requests, in the order they came: the tier carries them out in it.
    auto turn = d.records.take(open->workspace);
    auto lead = d.repeats.lead(open->workspace);
    d.workspace_tasks.spawn(co_await asio::this_coro::executor,
                            open_workspace_task(d.backend, d.audit, session.outbound(), std::move(*permit),
                                                std::move(turn), std::move(lead), std::move(request)));
    co_return true;
  }
  if (auto* close = std::get_if<proto::CloseWorkspace>(&message)) {
    // An open after this close is a request of its own, even while an earlier one is still under way.
    if (d.repeats.close_accepted(close->workspace)) {
      log::info(target, "close requested during open; deferred to the open", {{"workspace", close->workspace.to_string()}});
    }
    // Every close is audited, also one with nothing to close.
    d.workspace_tasks.spawn(co_await asio::this_coro::executor,
                            close_workspace_task(d.backend, d.audit, d.records.take(close->workspace),
                                                 close->workspace));
    co_return true;
  }
  log::debug(target, "ignoring an inbound control message", {{"op", std::string(proto::op_name(message))}});
  co_return true;
}

// The configured cadence, raised to the 1 s floor with a warning.
std::chrono::seconds heartbeat_cadence(std::chrono::seconds configured) {
  if (configured >= 1s) return configured;
  log::warn(target, "heartbeat cadence below the floor; clamping up",
            {{"configured_secs", static_cast<std::int64_t>(configured.count())}, {"floor_secs", 1}});
  return 1s;
}

// One relay connection, from "tunnel up" to its end. Throws when it ends with an error.
asio::awaitable<void> run_relay_connection(Daemon& d, tunnel::TunnelSession& session) {
  const std::string& org = session.assigned().org_id.str();
  log::info(target, "tunnel up", {{"org", org}});
  json::Value detail(json::Object{{"org", org}});
  co_await write_audit_record(d.audit, "tunnel.auth", std::nullopt, true, std::move(detail));
  co_await send_heartbeat(d, session, false, "failed to send the initial heartbeat");

  auto cadence = heartbeat_cadence(d.settings.heartbeat_interval);
  auto next_tick = clock::saturating_add(clock::Steady::now(), cadence);
  while (true) {
    // The next message, unless the tick comes first; a session that failed throws its cause at once.
    auto received = co_await async::within_until(next_tick, session.recv());
    if (!received) {
      next_tick = clock::saturating_add(next_tick, cadence);
      bool sent = co_await send_heartbeat(d, session, true, "failed to send a heartbeat");
      if (!sent) {
        log::warn(target, "heartbeat send stalled; the relay is not draining, reconnecting");
        co_return;
      }
      continue;
    }
    auto message = std::move(*received);
    if (!message) co_return;  // the control reader has ended
    bool keep_going = co_await handle_control_message(d, session, std::move(*message));
    if (!keep_going) co_return;
  }
}

asio::awaitable<void> run_loop(Daemon& d) {
  ReconnectBackoff backoff;
  while (true) {
    auto attempt_start = ReconnectBackoff::clock::now();
    std::exception_ptr failure;
    try {
      auto session = co_await async::with_context_async(
          fmt::format("failed to connect to the relay at {}", http::redact_url(d.settings.relay_url)),
          tunnel::connect_tunnel(fresh_context(d.settings, d.backend), d.settings.relay_url, d.identity,
                                 d.enrolled.daemon_id));
      co_await run_relay_connection(d, session);
    } catch (...) {
      failure = std::current_exception();
    }
    // A stop request cancels the loop wherever it is; that is not a tunnel failure.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) std::rethrow_exception(failure ? failure : std::make_exception_ptr(
        boost::system::system_error(asio::error::operation_aborted)));
    if (failure) {
      log::error(target, "tunnel failed; reconnecting",
                 {{"report_name", "daemon.tunnel_failed"}, {"error", error_chain_text(failure)}});
    } else {
      log::warn(target, "tunnel closed by the relay; reconnecting");
    }
    co_await async::sleep_for(backoff.next_wait(attempt_start));
  }
}

// Containers in a user namespace have their root filesystem built by their mapped root, an ordinary host id,
// which must pass through the data directory (the local socket made it owner-only) on its way to its bundle.
// Others may then pass, never list; the bundles and persistent directories below keep them out, and
// "state.json", the one file the daemon writes there readable by all, becomes owner-only.
void let_mapped_roots_pass(const std::filesystem::path& data_dir) {
  struct stat st {};
  bool passable = ::stat(data_dir.c_str(), &st) == 0;
  if (passable && (st.st_mode & S_IXOTH) == 0) {
    passable = ::chmod(data_dir.c_str(), (st.st_mode & 07777) | S_IXOTH) == 0;
  }
  if (!passable) {
    log::warn(target, "cannot let the containers' mapped roots pass through the data directory; their opens will fail",
              {{"error", fs::describe_os_error(errno)}, {"home", data_dir}});
  }
  const auto state = data_dir / "state.json";
  if (::lstat(state.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
      ::chmod(state.c_str(), st.st_mode & 0700) != 0) {
    log::warn(target, "cannot make state.json owner-only", {{"error", fs::describe_os_error(errno)}, {"path", state}});
  }
}

// SIGTERM, SIGINT and SIGHUP, caught from the moment this is made until it goes (a failure to watch one is
// logged), and latched: the first one is kept for good. A stop that lands while no step waits for it, or in the same instant
// as the step it races ends, is then still seen by every later step and by the run loop. Later signals change
// nothing; they stay caught so that they cannot end the daemon halfway through its stop.
class StopSignals {
 public:
  explicit StopSignals(const asio::any_io_executor& executor)
      : latched_(std::make_shared<Latched>()), signals_(executor) {
    watch(SIGTERM, "cannot watch for SIGTERM; a service stop will not close workspaces first");
    watch(SIGINT, "cannot watch for Ctrl-C; an interrupt will not close workspaces first");
    // A hangup (the terminal or the ssh session the daemon was started from closing) is a stop. Unless it was
    // ignored when the daemon started (nohup): whoever started it so asked for it to outlive its terminal.
    if (!ignored_since_start(SIGHUP)) {
      watch(SIGHUP, "cannot watch for SIGHUP; a hangup will not close workspaces first");
    }
    // Blocked since the program began; one that came meanwhile is delivered here, to this thread, the one that
    // no longer blocks them (the other threads were started while they were blocked).
    unblock_stop_signals();
    // One wait is enough: the first signal is the one kept. The handler holds the latch, never the set, which
    // cancels the wait when it goes.
    signals_.async_wait([latched = latched_](const boost::system::error_code& ec, int number) {
      if (!ec) latched->set(number == SIGINT ? "SIGINT" : number == SIGHUP ? "SIGHUP" : "SIGTERM");
    });
  }

  // "SIGTERM", "SIGINT" or "SIGHUP" once one has come.
  std::optional<std::string> requested() const { return latched_->name(); }

  // Completes once a stop signal has come (at once when one came before), with its name.
  asio::awaitable<std::string> wait() const { return wait_latched(latched_); }

 private:
  struct Latched {
    void set(std::string signal) {
      {
        std::lock_guard lock(mutex);
        if (!signal_name) signal_name = std::move(signal);
      }
      arrived.notify_all();
    }
    std::optional<std::string> name() const {
      std::lock_guard lock(mutex);
      return signal_name;
    }
    mutable std::mutex mutex;
    std::optional<std::string> signal_name;
    async::Broadcast arrived;
    const async::Broadcast::Ticket before = arrived.prepare();  // stale from the first signal on
  };

  static asio::awaitable<std::string> wait_latched(std::shared_ptr<Latched> latched) {
    co_await latched->arrived.wait(latched->before);
    co_return *latched->name();
  }

  static bool ignored_since_start(int signal) {
    struct sigaction action {};
    return ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
  }

  void watch(int signal, std::string_view failure) {
    boost::system::error_code ec;
    signals_.add(signal, ec);
    if (ec) log::error(target, failure, {{"report_name", "daemon.signal_handler_failed"}, {"error", ec.message()}});
  }

  std::shared_ptr<Latched> latched_;
  asio::signal_set signals_;
};

// What the start-up makes before the daemon serves anything, each piece kept until the command returns.
struct Started {
  RunSettings settings;
  DataDirLock lock;
  enroll::DaemonIdentity identity;
  EnrolledState enrolled;
  WorkspaceTier tier;  // its host lock, if any, is held past the stop's last sweep
};

Started start_up(const cli::Run& run, std::shared_ptr<ReportQueue> reports) {
  auto settings = build_run_settings(run, std::move(reports));
  auto lock = acquire_data_dir_lock(settings.data_dir);
  auto identity = load_or_create_identity(settings.data_dir);
  auto enrolled = load_enrolled_state(settings.data_dir);
  auto tier = build_workspace_backend(settings);
  return Started{std::move(settings), std::move(lock), std::move(identity), std::move(enrolled), std::move(tier)};
}

std::shared_ptr<AuditLog> open_audit_log(const std::filesystem::path& data_dir) {
  return with_context(fmt::format("failed to open the audit log {}", (data_dir / "audit.jsonl").native()),
                      [&] { return AuditLog::open(data_dir); });
}

// True, with the line that says so, once a stop signal has come: the start-up then ends where it is.
bool stopped_during_start_up(const StopSignals& stop) {
  auto signal = stop.requested();
  if (signal) {
    log::info(target, "stop requested during start-up; exiting before serving anything", {{"signal", *signal}});
  }
  return signal.has_value();
}

// The result of a blocking start-up step, or nullopt when a stop signal came first. Every such step (a probe
// that hangs, a lock file or an audit log on a stalled file system) runs on the blocking pool so that a stop
// ends the start-up wherever it is; a step still running then is abandoned with the runtime.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> unless_stopped(const StopSignals& stop, F step) {
  auto work = async::attempt(async::run_blocking(std::move(step)));  // named: rule 5 of base/async/README.md
  auto raced = co_await (stop.wait() || std::move(work));
  // Whichever branch won: a step that ended in the same instant as the signal came must not outrun it.
  if (stopped_during_start_up(stop)) co_return std::nullopt;
  auto outcome = std::move(std::get<1>(raced));
  co_return std::move(outcome).get();
}

// Reaps, as they end, the children of the daemon that nothing else waits for: orphans handed to it (above all as
// the init of a PID namespace, a container's entrypoint) would otherwise stay zombies.
asio::awaitable<void> reap_unwaited_children() {
  auto reaping = co_await async::attempt(process::reap_children_as_they_end());
  if (reaping.failed()) {
    log::warn(target, "cannot watch for ended children; orphans handed to the daemon stay zombies",
              {{"error", error_message(reaping.error)}});
  }
}

// Once the command returns the daemon is on its way out, at most waiting a little for blocking work: a stop
// signal then must not end it by its default action. Declared before the signal set, so released after it.
struct StopSignalsIgnoredAtExit {
  ~StopSignalsIgnoredAtExit() {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
  }
};

sigset_t stop_signal_set() noexcept {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_stop_signals() noexcept {
  const sigset_t set = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_stop_signals() noexcept {
  const sigset_t set = stop_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

asio::awaitable<void> run_command(cli::Run run, std::shared_ptr<ReportQueue> reports) {
  auto executor = co_await asio::this_coro::executor;
  StopSignalsIgnoredAtExit ignored_at_exit;
  // Caught from the first moment and held until the command returns: a service manager stops a slow start-up
  // exactly while it sweeps, and once the stop has begun a second signal must find the signals still caught,
  // not their default action, which would end the daemon halfway.
  const StopSignals stop(executor);
  async::TaskSet reaping;
  reaping.spawn(executor, reap_unwaited_children());
  auto first = [run, reports] { return start_up(run, reports); };
  auto begun = co_await unless_stopped(stop, std::move(first));
  if (!begun) co_return;
  Started started = std::move(*begun);
  const RunSettings& settings = started.settings;
  const auto& identity = started.identity;
  const auto& enrolled = started.enrolled;
  auto backend = started.tier.backend;
  // Before any workspace can exist: what an earlier run left behind is not adopted but removed. A stop that
  // comes first ends the start-up here (the next start sweeps again); no workspace exists yet to close.
  co_await (stop.wait() || sandbox::sweep_leftovers_at_start(backend));
  if (stopped_during_start_up(stop)) co_return;
  auto open_audit = [data_dir = settings.data_dir] { return open_audit_log(data_dir); };
  auto opened = co_await unless_stopped(stop, std::move(open_audit));
  if (!opened) co_return;
  auto audit = std::move(*opened);
  // Background work of the tier for the command's whole life; released (aborted) when the command returns.
  async::TaskSet background;
  background.spawn(executor, reconcile_wedged(backend));
  // Apart from the rest: the stop lets it end the teardown it has under way, and record it, before closing.
  auto exit_watch_stop = std::make_shared<ExitWatchStop>();
  async::TaskSet exit_watch;
  exit_watch.spawn(executor, watch_workspace_exits(backend, audit, exit_watch_stop));
  log::info(target, "daemon starting",
            {{"daemon_id", enrolled.daemon_id.to_string()}, {"org", enrolled.org_id.str()}, {"relay", http::redact_url(settings.relay_url)}});

  std::optional<tunnel::LocalSocketGuard> local_guard;
  if (!settings.local_socket) {
    log::info(target, "the local transport is disabled (--no-local-socket)");
  } else {
    try {
      local_guard.emplace(tunnel::start_local_socket(executor, settings.data_dir, fresh_context(settings, backend)));
    } catch (const std::exception& e) {
      log::error(target, "cannot serve the local transport; clients on this machine will fall back to the relay",
                 {{"report_name", "daemon.local_socket_failed"},
                  {"error", e.what()},
                  {"endpoint", tunnel::local_socket_path(settings.data_dir)}});
    }
  }

  if (settings.userns && sandbox::isolation_tier(*backend) == proto::IsolationTier::Container) {
    let_mapped_roots_pass(settings.data_dir);
  }

  Daemon daemon{settings, identity, enrolled, backend, audit, sandbox::read_cpu_times(),
                OpenPermits(open_permits), {}, {}};
  auto stopped = co_await (stop.wait() || run_loop(daemon));
  log::info(target, "stop requested; closing every workspace before exiting", {{"signal", std::get<0>(stopped)}});
  // Opens and closes still in flight finish first (bounded), so no workspace they start outlives the daemon.
  exit_watch_stop->request();
  co_await daemon.workspace_tasks.join(in_flight_grace);
  daemon.workspace_tasks.abort_all();
  // The stop's teardowns begin at once, beside the exit scan's under way (a stuck one would hold them back for its
  // whole limit); the scan's end and record theirs (bounded), so that no record of a teardown the daemon did on its
  // own is lost. What the tier sweeps last waits for both.
  const bool scan_ended = co_await (exit_watch.join(in_flight_grace) && sandbox::close_every_workspace(backend));
  if (!scan_ended) log::warn(target, "the exit scan's teardowns did not end in time; they were abandoned");
  exit_watch.abort_all();
  co_await sandbox::sweep_at_stop(backend);
  log::info(target, "every workspace closed; the daemon is stopping");
  local_guard.reset();
}

}  // namespace wardend
