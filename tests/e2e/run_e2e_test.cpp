// `wardend run` with the process tier: the stand-in HTTP server (tests/fixtures/http_workspace.py) as the workspace
// command, observed from outside through the Go relay peer, the local socket, the log and "audit.jsonl".
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "e2e/run_fixture.hpp"
#include "support/require.hpp"

#include <future>
#include <set>

namespace wardend {
namespace {

using ::testing::UnorderedElementsAre;

// The main road: heartbeats, an open, HTTP through the relay and the local socket, the close, the audit trail
// and an orderly stop with a workspace still running.
TEST_F(RunE2e, ServesAWorkspaceThroughTheRelayAndTheLocalSocket) {
  auto ports = free_port_range(4);
  auto args = workspace_args(ports);
  args.insert(args.end(), {"--heartbeat-secs", "1"});
  // The daemon's own DEAMON_ variables must not reach the workspace.
  START_OR_SKIP(args, {{"DEAMON_DATA_IDLE_SECS", "0"}});

  relay_->expect("session 1", 20s);
  Beat first = next_heartbeat(*relay_);
  EXPECT_THAT(first.keys, ElementsAre("op", "daemon", "org", "status", "tier", "version", "ts", "metrics",
                                      "running_workspace_ids"))
      << first.text;
  EXPECT_THAT(first.text, HasSubstr(R"("status":{"state":"online"},"tier":"process","version":"0.1.7",)"));
  EXPECT_EQ(first.hb.daemon.to_string(), daemon_id);
  EXPECT_EQ(first.hb.org.str(), enrolled_org);
  EXPECT_TRUE(first.hb.metrics.pull_floor_bytes.has_value()) << first.text;
  EXPECT_GT(first.hb.metrics.mem_total_bytes, 0u);
  EXPECT_GT(first.hb.metrics.disk_free_bytes, 0u);
  EXPECT_EQ(first.hb.metrics.running_workspaces, 0u);
  EXPECT_EQ(first.hb.running_workspace_ids, std::vector<Uuid>{});
  EXPECT_TRUE(first.hb.reports.empty());
  EXPECT_GT(first.hb.ts, 1700000000);
  EXPECT_EQ(proto::encode_control_message(first.hb), first.text) << "not the daemon's exact compact form";
  EXPECT_TRUE(daemon_->line({"INFO", "tunnel up", relay_org}, 1s)) << daemon_->output();
  EXPECT_TRUE(daemon_->line({"INFO", "serving the data plane on the local socket", (data_ / "wardend.sock").native()}, 1s));
  EXPECT_FALSE(daemon_->line({"heartbeat cadence below the floor"}, 0ms));

  // About one a second: three more arrive within a generous bound.
  for (int i = 0; i < 3; ++i) next_heartbeat(*relay_, 10s);

  Uuid ws = Uuid::random_v4();
  auto asked = std::chrono::steady_clock::now();
  open_workspace(*relay_, ws, "demo/web:1", std::map<std::string, std::string>{{"GREETING", "hello"}, {"PORT", "1"}});
  EXPECT_EQ(opened_reply(*relay_, ws), ok_reply(ws));
  RecordProperty("open_to_opened_us", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                                         std::chrono::steady_clock::now() - asked)
                                                         .count()));
  auto pids = workspace_pids(ws);
  ASSERT_TRUE(pids) << "the workspace command never served:\n" << daemon_->output();
  EXPECT_TRUE(daemon_->line({"starting workspace (process backend", ws.to_string()}, 1s)) << daemon_->output();

  // HTTP through a relay data stream reaches the workspace's server, which got its id, its port (the request's
  // PORT loses to the assigned one), the request's env and none of the daemon's own DEAMON_ variables.
  json::Value page = page_of(fetch_via_relay(*relay_, ws, "via-relay", "/through/the/relay"));
  EXPECT_EQ(page.find("workspace")->as_string(), ws.to_string());
  EXPECT_EQ(page.find("path")->as_string(), "/through/the/relay");
  EXPECT_EQ(page.find("port")->as_unsigned(), static_cast<std::uint64_t>(ports.first));
  EXPECT_EQ(page.find("greeting")->as_string(), "hello");
  EXPECT_TRUE(page.find("deamon_vars")->as_array().empty()) << "DEAMON_ variables leaked into the workspace";

  // The same over the local socket, and its health channel.
  auto local = local_exchange(data_ / "wardend.sock", ws, proto::StreamChannel::Http,
                              "GET /through/the/socket HTTP/1.0\r\nHost: workspace\r\n\r\n");
  EXPECT_TRUE(local.closed);
  EXPECT_EQ(page_of(local.data).find("path")->as_string(), "/through/the/socket");
  auto health = local_exchange(data_ / "wardend.sock", ws, proto::StreamChannel::Health, "");
  EXPECT_TRUE(health.closed);
  EXPECT_THAT(health.data, ::testing::MatchesRegex(R"(\{"ok":true,"version":"0\.1\.7","uptime_secs":[0-9]+\})"));

  // The heartbeat lists it.
  Beat listing = heartbeat_where(*relay_, [&](const Beat& b) { return b.lists(ws); });
  EXPECT_EQ(listing.hb.metrics.running_workspaces, 1u);

  // A close ends the workspace's whole process group, its helper child too, and no reply is sent.
  send_control(*relay_, proto::CloseWorkspace{ws});
  EXPECT_TRUE(eventually([&] { return !alive(pids->first) && !alive(pids->second); }))
      << "workspace processes outlived the close";
  heartbeat_where(*relay_, [&](const Beat& b) { return !b.lists(ws) && b.hb.metrics.running_workspaces == 0; });
  EXPECT_FALSE(relay_->seen(reply_prefix(ws)));

  // The audit trail, in the exact shape of its lines, created owner-only.
  fs::path audit = data_ / "audit.jsonl";
  const std::vector<std::string> want = {
      fmt::format(R"({{"ts":T,"action":"tunnel.auth","workspace":null,"ok":true,"detail":{{"org":"{}"}}}})", relay_org),
      fmt::format(R"({{"ts":T,"action":"workspace.open","workspace":"{}","ok":true,"detail":{{"image":"demo/web:1"}}}})", ws),
      fmt::format(R"({{"ts":T,"action":"workspace.close","workspace":"{}","ok":true,"detail":{{}}}})", ws)};
  EXPECT_TRUE(eventually([&] { return audit_lines(audit).size() >= want.size(); }));
  EXPECT_EQ(audit_shapes(audit), want);
  struct stat st {};
  ASSERT_EQ(::stat(audit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // SIGTERM mid-session with a workspace running: it is closed, the daemon exits 0, the socket goes away.
  Uuid second = Uuid::random_v4();
  open_workspace(*relay_, second);
  EXPECT_EQ(opened_reply(*relay_, second), ok_reply(second));
  auto second_pids = workspace_pids(second);
  ASSERT_TRUE(second_pids);
  stop_cleanly();
  EXPECT_FALSE(alive(second_pids->first));
  EXPECT_FALSE(alive(second_pids->second));
  relay_->expect("session-closed", 20s);
}

// A workspace whose shell forks the server and waits (nothing ties the server to the daemon, as with most real
// workspace commands), and which also starts a process that leaves its group and session. The server answers
// every connection with the id it was started for, once it has read the request's head: socat hands the request
// to the answering shell, and were that shell gone already, the hand-over would fail and end the connection with
// nothing sent. socat also ends a connection half a second after the client's half-close by default, whether or
// not the shell has written yet (a loaded machine may not even have started it): -t leaves the answer its time,
// and the connection still ends as soon as the shell does.
fs::path write_forking_workspace(const fs::path& dir, const fs::path& pids) {
  fs::path answer = dir / "answer.sh";
  std::ofstream(answer) << "cr=$(printf '\\r')\n"
                           "while IFS= read -r line; do\n"
                           "  case \"$line\" in ''|\"$cr\") break ;; esac\n"
                           "done\n"
                           "echo \"I am $WORKSPACE_ID\"\n";
  fs::path script = dir / "forking_workspace.sh";
  std::ofstream(script) << "socat -t 60 TCP-LISTEN:\"$PORT\",bind=127.0.0.1,reuseaddr,fork SYSTEM:\"/bin/sh " + answer.native() + "\" &\n"
                           "server=$!\n"
                           "setsid sleep 600 &\n"
                           "echo \"$server $!\" > \"" + pids.native() + "/$WORKSPACE_ID.pids.tmp\"\n"
                           "mv \"" + pids.native() + "/$WORKSPACE_ID.pids.tmp\" \"" + pids.native() + "/$WORKSPACE_ID.pids\"\n"
                           "wait\n";
  return script;
}

// Whether something accepts connections on 127.0.0.1:port.
bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return accepted;
}

// SIGKILL of the daemon ends every process its workspaces started, the forked server and the one that left
// its session included; the next daemon hands the port out again, and the new workspace's streams reach the
// new workspace. Its own stop leaves nothing behind either.
TEST_F(RunE2e, NoWorkspaceProcessOutlivesAKilledDaemon) {
  auto ports = free_port_range(2);
  const std::vector<std::string> args = {"--workspace-command", "/bin/sh " + write_forking_workspace(dir_.path(), pids_).native(),
                                         "--workspace-port-range", fmt::format("{}-{}", ports.first, ports.second),
                                         "--heartbeat-secs", "1"};
  for (int round = 1; round <= 2; ++round) {
    const bool killed = round == 1;
    SCOPED_TRACE(killed ? "the first daemon, SIGKILLed" : "the next daemon, stopped");
    daemon_.reset();
    START_OR_SKIP(args);
    relay_->expect(fmt::format("session {}", round), 20s);
    // The first daemon's heartbeats are still unread: the one waited for must be this session's, or the open
    // below could go out before this session's control stream exists.
    drop_heartbeats(*relay_);
    next_heartbeat(*relay_);
    Uuid id = Uuid::random_v4();
    open_workspace(*relay_, id);
    EXPECT_EQ(opened_reply(*relay_, id), ok_reply(id));
    auto pids = workspace_pids(id);
    ASSERT_TRUE(pids) << daemon_->output();
    EXPECT_TRUE(daemon_->line({"starting workspace (process backend", id.to_string(),
                               fmt::format("127.0.0.1:{}", ports.first)}, 1s))
        << daemon_->output();
    ASSERT_TRUE(eventually([&] { return listening(ports.first); })) << daemon_->output();
    EXPECT_EQ(fetch_via_relay(*relay_, id, fmt::format("stream-{}", round), "/"), "I am " + id.to_string() + "\n")
        << daemon_->output();

    if (killed) {
      auto status = daemon_->stop(SIGKILL);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->signal, SIGKILL);
    } else {
      stop_cleanly();
    }
    EXPECT_TRUE(eventually([&] { return !alive(pids->first) && !alive(pids->second); }))
        << "workspace processes outlived the daemon";
  }
}

// What /proc/<pid>/stat says of a process's parent and state: {0, 0} once it is gone.
std::pair<pid_t, char> parent_and_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return {0, 0};
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return {0, 0};
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  long parent = 0;
  rest >> state >> parent;
  return {static_cast<pid_t>(parent), state};
}

// The pids a file holds, waiting for it to appear (written by a rename).
std::vector<pid_t> pids_in(const fs::path& file, std::chrono::milliseconds limit = 30s) {
  std::vector<pid_t> out;
  if (!eventually([&] { return fs::exists(file); }, limit)) return out;
  std::ifstream in(file);
  for (pid_t pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

// A workspace that kills its own keeper (it runs as the daemon's user, so it can), after starting a process
// that leaves its group and session; it writes its shell's pid and that process's once it has been handed over.
// One that finds "<its id>.spare" beside its pids leaves its keeper alone and writes them at once; one that finds
// "<its id>.lone" first starts a process whose main thread ends while another runs on, its pid in "<id>.lone_pid".
fs::path write_keeper_killing_workspace(const fs::path& dir, const fs::path& pids) {
  fs::path script = dir / "keeper_killing_workspace.sh";
  const std::string lone = pids.native() + "/$WORKSPACE_ID.lone";
  std::ofstream(script) << "if [ -e \"" + lone + "\" ]; then\n"
                           "  " MAIN_THREAD_EXITS_BINARY " </dev/null >/dev/null 2>&1 &\n"
                           "  echo $! > \"" + lone + "_pid.tmp\"; mv \"" + lone + "_pid.tmp\" \"" + lone + "_pid\"\n"
                           "fi\n"
                           "setsid sleep 600 &\n"
                           "left=$!\n"
                           "if [ ! -e \"" + pids.native() + "/$WORKSPACE_ID.spare\" ]; then\n"
                           "  kill -9 $PPID\n"
                           // Handed over once the keeper is dead (it stays a zombie until it is reaped).
                           "  while [ \"$(cut -d' ' -f4 /proc/$$/stat)\" = \"$PPID\" ]; do sleep 0.05; done\n"
                           "fi\n"
                           "echo \"$$ $left\" > \"" + pids.native() + "/$WORKSPACE_ID.pids.tmp\"\n"
                           "mv \"" + pids.native() + "/$WORKSPACE_ID.pids.tmp\" \"" + pids.native() + "/$WORKSPACE_ID.pids\"\n"
                           "wait\n";
  return script;
}

// Nothing of a workspace whose keeper was killed outlives its close, which reports success only once nothing
// is left, nor the daemon's stop.
TEST_F(RunE2e, NothingOfAWorkspaceThatKilledItsKeeperOutlivesItsCloseOrTheStop) {
  auto ports = free_port_range(4);
  START_OR_SKIP({"--workspace-command", "/bin/sh " + write_keeper_killing_workspace(dir_.path(), pids_).native(),
                 "--workspace-port-range", fmt::format("{}-{}", ports.first, ports.second), "--heartbeat-secs", "1"});
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);
  struct Case {
    const char* name;
    bool closed;  // else left running for the daemon's stop
    bool lone = false;  // with a process whose main thread has ended while another runs on
    Uuid id = Uuid::random_v4();
    std::pair<pid_t, pid_t> pids{};
    pid_t lone_pid = 0;
  };
  std::vector<Case> cases = {{"closed", true},
                             {"left to the daemon's stop", false},
                             {"closed, with a process whose main thread has ended", true, true},
                             {"left to the daemon's stop, with a process whose main thread has ended", false, true}};
  testing::StartedProcesses started;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lone) std::ofstream(pids_ / (c.id.to_string() + ".lone")).put('x');
    open_workspace(*relay_, c.id);
    EXPECT_EQ(opened_reply(*relay_, c.id), ok_reply(c.id));
    auto pids = workspace_pids(c.id);
    ASSERT_TRUE(pids) << daemon_->output();
    c.pids = *pids;
    EXPECT_TRUE(alive(c.pids.first) && alive(c.pids.second));
    if (c.lone) {
      auto lone = pids_in(pids_ / (c.id.to_string() + ".lone_pid"));
      ASSERT_EQ(lone.size(), 1u);
      c.lone_pid = lone[0];
      started.hold(c.lone_pid);
      // Its main thread has ended: /proc shows its leader as a zombie.
      ASSERT_TRUE(eventually([&] { return parent_and_state(c.lone_pid).second == 'Z'; }));
      ASSERT_TRUE(alive(c.lone_pid)) << "its other thread has ended too";
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.closed) continue;
    send_control(*relay_, proto::CloseWorkspace{c.id});
    const std::string closed = fmt::format(R"({{"ts":T,"action":"workspace.close","workspace":"{}",)", c.id);
    std::vector<std::string> records;
    ASSERT_TRUE(eventually([&] {
      records.clear();
      for (const auto& shape : audit_shapes(data_ / "audit.jsonl")) {
        if (shape.starts_with(closed)) records.push_back(shape);
      }
      return !records.empty();
    })) << daemon_->output();
    EXPECT_THAT(records, ElementsAre(closed + R"("ok":true,"detail":{}})"));
    // Audited once the close has ended: nothing may run by then.
    EXPECT_FALSE(alive(c.pids.first)) << "the workspace's shell outlived its close";
    EXPECT_FALSE(alive(c.pids.second)) << "the process that left its session outlived the close";
    if (c.lone) {
      EXPECT_FALSE(alive(c.lone_pid)) << "the process whose main thread had ended outlived the close";
    }
  }
  stop_cleanly();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(alive(c.pids.first)) << "the workspace's shell outlived the daemon";
    EXPECT_FALSE(alive(c.pids.second)) << "the process that left its session outlived the daemon";
    if (c.lone) {
      EXPECT_FALSE(alive(c.lone_pid)) << "the process whose main thread had ended outlived the daemon";
    }
  }
}

// Opens and closes of one workspace sent back to back, after a first open has been answered or not: the
// workspace runs exactly when the last request was an open, and the audit log tells each request, a close with
// nothing to close too, in the order they were sent, so the last record for the id is the one that decided.
TEST_F(RunE2e, BackToBackRequestsOfOneWorkspaceAreAuditedInTheOrderTheyWereSent) {
  START_OR_SKIP(beating_workspace_args());
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);

  try_back_to_back([&](const BackToBack& row, const Uuid& ws, int) {
    heartbeat_where(*relay_, [&](const Beat& b) { return b.lists(ws) == row.running; });
    if (row.running) {
      send_control(*relay_, proto::CloseWorkspace{ws});
      heartbeat_where(*relay_, [&](const Beat& b) { return !b.lists(ws); });
    }
  });
  stop_cleanly();
}

// A close and a later open sent back to back on a workspace whose first open is still starting, or live: the
// process that runs at the end is the last open's, with its environment, and each request's record says it did
// what it asked.
TEST_F(RunE2e, TheLastOfOpensAndClosesSentBackToBackIsTheWorkspaceThatRuns) {
  START_OR_SKIP(beating_workspace_args());
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);
  for (const auto& row : marked_rows()) {
    SCOPED_TRACE(row.name());
    const Uuid ws = send_marked(row);
    const std::string carried = "WORKSPACE_ID=" + ws.to_string();
    const std::vector<std::string> last{row.last_open()};
    eventually([&] { return testing::values_among_carriers(carried, "MARK") == last; }, 20s);
    EXPECT_EQ(testing::values_among_carriers(carried, "MARK"), last) << daemon_->output();
    heartbeat_where(*relay_, [&](const Beat& b) { return b.lists(ws); });
    send_control(*relay_, proto::CloseWorkspace{ws});
    heartbeat_where(*relay_, [&](const Beat& b) { return !b.lists(ws); });
    EXPECT_TRUE(eventually([&] { return testing::values_among_carriers(carried, "MARK").empty(); }, 20s));
  }
  stop_cleanly();
}

// Whether the audit log holds a successful close of `ws` (written once the close has ended).
bool audited_close(const fs::path& data, const Uuid& ws) {
  const std::string closed = fmt::format(R"({{"ts":T,"action":"workspace.close","workspace":"{}","ok":true,)", ws);
  auto shapes = audit_shapes(data / "audit.jsonl");
  return std::any_of(shapes.begin(), shapes.end(), [&](const std::string& s) { return s.starts_with(closed); });
}

// A workspace A that killed its keeper has exited: it leaves the running ids, the close of another workspace B
// ends B's processes and leaves A's to A's own teardown, and a reopen of A starts A again.
TEST_F(RunE2e, AWorkspaceThatKilledItsKeeperHasExitedAndAnotherCloseLeavesItAlone) {
  START_OR_SKIP({"--workspace-command", "/bin/sh " + write_keeper_killing_workspace(dir_.path(), pids_).native(),
                 "--heartbeat-secs", "1"});
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);
  const Uuid a = Uuid::random_v4(), b = Uuid::random_v4();
  std::ofstream(pids_ / (b.to_string() + ".spare")).put('x');
  open_workspace(*relay_, b);
  EXPECT_EQ(opened_reply(*relay_, b), ok_reply(b));
  auto b_pids = workspace_pids(b);
  ASSERT_TRUE(b_pids) << daemon_->output();
  open_workspace(*relay_, a);
  EXPECT_EQ(opened_reply(*relay_, a), ok_reply(a));
  auto a_pids = workspace_pids(a);  // written once its keeper is dead
  ASSERT_TRUE(a_pids) << daemon_->output();

  heartbeat_where(*relay_, [&](const Beat& beat) { return beat.lists(b) && !beat.lists(a); });

  send_control(*relay_, proto::CloseWorkspace{b});
  ASSERT_TRUE(eventually([&] { return audited_close(data_, b); })) << daemon_->output();
  EXPECT_FALSE(alive(b_pids->first));
  EXPECT_FALSE(alive(b_pids->second));
  // A's processes are A's teardown's to end (the exit watcher's, which may have come meanwhile), never B's.
  const bool a_torn_down = daemon_->line({"stopping workspace", a.to_string()}, 0ms).has_value();
  EXPECT_TRUE(a_torn_down || (alive(a_pids->first) && alive(a_pids->second)))
      << "the close of another workspace ended A's processes\n" << daemon_->output();

  fs::remove(pids_ / (a.to_string() + ".pids"));
  open_workspace(*relay_, a);
  EXPECT_EQ(opened_reply(*relay_, a), ok_reply(a));
  auto reopened = workspace_pids(a);
  ASSERT_TRUE(reopened) << "the reopen started nothing\n" << daemon_->output();
  EXPECT_NE(reopened->first, a_pids->first);
  EXPECT_FALSE(alive(a_pids->first)) << "the first A's shell outlived its reopen";
  EXPECT_FALSE(alive(a_pids->second)) << "the first A's process outlived its reopen";

  stop_cleanly();
  for (const auto& [pid, helper] : all_workspace_pids()) {
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(alive(helper));
  }
}

// The words that run a program as the init of a PID namespace of its own, as a container's entrypoint is (it
// ends with the program's launcher, unshare); nothing, with a line saying so, where this host refuses it.
std::optional<std::vector<std::string>> pid_namespace_argv() {
  std::vector<std::string> ns = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
  if (::geteuid() != 0) ns.insert(ns.begin() + 1, {"--user", "--map-root-user"});
  auto probe = ns;
  probe.push_back("true");
  if (testing::run_capture(probe, {}).status != 0) {
    std::cout << "skipping the PID-namespace case: this host refuses " << fmt::format("{}", fmt::join(ns, " ")) << "\n";
    return std::nullopt;
  }
  return ns;
}

// Nothing the daemon did not start is the workspaces': neither a process it inherited at exec nor one handed to
// it as the init of its own PID namespace (as a container's entrypoint) is ended by a workspace's close, and
// the inherited one outlives the daemon's stop too. Each holds a lock on a file while it runs.
TEST_F(RunE2e, WhatTheDaemonInheritedOutlivesACloseAndTheStop) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  struct Case {
    const char* name;
    bool pid_namespace;
  };
  int session = 0;
  for (const Case c : {Case{"inherited at exec", false}, Case{"handed to it as the init of a PID namespace", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path lock = dir_ / "held", go = dir_ / "go", pid_file = dir_ / "holder";
    fs::remove(lock);
    fs::remove(go);
    fs::remove(pid_file);
    // The inherited holder is the test's to end (the one in the namespace ends with it).
    // Known by the descriptor of this test's lock file it holds: the pid may name another process by then.
    struct Holder {
      fs::path pid_file, lock;
      ~Holder() {
        pid_t pid = 0;
        std::ifstream(pid_file) >> pid;
        if (pid <= 0) return;
        testing::StartedProcesses holder;
        holder.hold_if(pid, [&](pid_t p) {
          std::error_code ec;
          for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
            if (fs::read_symlink(fd.path(), ec) == lock) return true;
          }
          return false;
        });
      }
    } holder_end{pid_file, lock};
    // The holder starts (or, in the namespace, is orphaned) once the daemon serves.
    const std::string holder =
        c.pid_namespace
            ? fmt::format("(while [ ! -e {} ]; do sleep 0.05; done; flock -F {} sleep 300 <&- >&- 2>&- &) <&- >&- 2>&- & "
                          "exec \"$@\"",
                          go.native(), lock.native())
            : fmt::format("flock -F {} sleep 300 <&- >&- 2>&- & echo $! > {}; exec \"$@\"", lock.native(),
                          pid_file.native());
    std::vector<std::string> argv;
    if (c.pid_namespace) {
      auto ns = pid_namespace_argv();
      if (!ns) continue;
      argv = *ns;
    }
    argv.insert(argv.end(), {"/bin/sh", "-c", holder, "sh", bin, "run", "--relay-url", relay_url(), "--data-dir",
                             data_.native(), "--workspace-command", "sleep 300", "--heartbeat-secs", "1"});
    daemon_.emplace(argv, DaemonOptions{});
    ASSERT_TRUE(daemon_->line({"daemon starting"}, 120s)) << daemon_->output();
    relay_->expect(fmt::format("session {}", ++session), 20s);
    drop_heartbeats(*relay_);
    next_heartbeat(*relay_);
    std::ofstream(go).put('x');
    auto held = [&] { return testing::run_capture({"flock", "-n", lock.native(), "true"}, {}).status != 0; };
    ASSERT_TRUE(eventually(held)) << daemon_->output();

    const Uuid ws = Uuid::random_v4();
    open_workspace(*relay_, ws);
    EXPECT_EQ(opened_reply(*relay_, ws), ok_reply(ws));
    send_control(*relay_, proto::CloseWorkspace{ws});
    ASSERT_TRUE(eventually([&] { return audited_close(data_, ws); })) << daemon_->output();
    EXPECT_TRUE(held()) << "a workspace's close ended a process the daemon did not start\n" << daemon_->output();

    if (c.pid_namespace) {
      daemon_.reset();  // its namespace, and what runs in it, goes with it
      continue;
    }
    stop_cleanly();
    EXPECT_TRUE(held()) << "the daemon's stop ended a process it inherited\n" << daemon_->output();
    daemon_.reset();
  }
}

// The children of `pid`, from every thread's list.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child = 0; list >> child;) out.push_back(child);
  }
  return out;
}

// Lets go a process that waits on the FIFO at `fifo` (it holds the FIFO open, so the line waits for it).
bool release(const fs::path& fifo) {
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, "x\n", 2) == 2;
  ::close(fd);
  return written;
}

// A workspace that leaves things for the daemon once its keeper is killed: beside its shell, a process that
// left its session, and a subshell that holds a late child and lets it go (handing it over) only when the test
// writes to "<id>.go". It writes "<shell> <left session>" to "<id>.pids", the subshell's pid to "<id>.sub" and
// the late child's to "<id>.late".
fs::path write_marked_workspace(const fs::path& dir, const fs::path& pids) {
  fs::path script = dir / "marked_workspace.sh";
  const std::string d = pids.native();
  std::ofstream(script) << "d=" << d << "; id=$WORKSPACE_ID\n"
                           "setsid sleep 600 </dev/null >/dev/null 2>&1 &\n"
                           "left=$!\n"
                           "mkfifo \"$d/$id.go\" 2>/dev/null\n"
                           "( exec 3<>\"$d/$id.go\"; sleep 600 & echo $! > \"$d/$id.late.tmp\"; "
                           "mv \"$d/$id.late.tmp\" \"$d/$id.late\"; read _ <&3 ) </dev/null >/dev/null 2>&1 &\n"
                           "echo $! > \"$d/$id.sub.tmp\"; mv \"$d/$id.sub.tmp\" \"$d/$id.sub\"\n"
                           "echo \"$$ $left\" > \"$d/$id.pids.tmp\"; mv \"$d/$id.pids.tmp\" \"$d/$id.pids\"\n"
                           "wait\n";
  return script;
}

// Ends a process the test traces and waits for its end as its tracer, so that its parent (the daemon) can reap it.
void end_traced(const testing::Pidfd& traced) {
  traced.signal(SIGKILL);
  for (int status = 0; ::waitpid(traced.pid(), &status, __WALL) == traced.pid();) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
  }
}

// The keeper of a workspace's shell, held while it is that shell's parent (once killed, the shell's parent is the
// daemon); not held when it had already gone.
testing::Pidfd keeper_of(pid_t shell) {
  const pid_t parent = parent_and_state(shell).first;
  testing::Pidfd keeper(parent);
  if (parent_and_state(shell).first != parent) return {};
  return keeper;
}

// Once keepers are killed, a teardown (a close, the exit scan, the daemon's stop) ends exactly what carries its
// workspace's token, whatever order the keepers died in and whoever's processes reached the daemon in between:
// every process of the workspace is gone once its teardown is recorded, and the other workspace's processes,
// one the daemon inherited at exec and a late child handed over by the shell that started the daemon live on.
// An id reopened while the exit scan is under way runs on, and is not recorded as exited.
TEST_F(RunE2e, AKilledKeepersTeardownEndsWhatCarriesItsWorkspacesTokenAndNothingElse) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  enum class Order { older_first, newer_first, one_instant, after_another_claim };
  enum class Teardown { close, exit_scan, stop };
  const std::pair<Order, const char*> orders[] = {{Order::older_first, "older keeper killed first"},
                                                  {Order::newer_first, "newer keeper killed first"},
                                                  {Order::one_instant, "both keepers killed at one instant"},
                                                  {Order::after_another_claim,
                                                   "a late hand-over after the other workspace's keeper was dealt with"}};
  const std::pair<Teardown, const char*> teardowns[] = {
      {Teardown::close, "close"}, {Teardown::exit_scan, "exit scan"}, {Teardown::stop, "stop"}};
  const fs::path script = write_marked_workspace(dir_.path(), pids_);
  testing::StartedProcesses started;  // everything the test made run

  struct Workspace {
    Uuid id = Uuid::random_v4();
    testing::Pidfd keeper;
    std::vector<pid_t> procs;  // shell, the one that left its session, the subshell, the late child
  };
  int session = 0;
  for (const auto& [teardown, teardown_name] : teardowns) {
    SCOPED_TRACE(teardown_name);
    const fs::path inherited_file = dir_ / "inherited", foreign_go = dir_ / "foreign.go",
                   foreign_file = dir_ / "foreign", waiter_file = dir_ / "foreign.waiter";
    for (const auto& f : {inherited_file, foreign_go, foreign_file, waiter_file}) fs::remove(f);
    ASSERT_EQ(::mkfifo(foreign_go.c_str(), 0600), 0);
    // Beside the daemon: a process it inherits at exec, and one that its starting shell's child starts and hands
    // over only once the test writes to "foreign.go" (after the keepers were killed).
    const std::string wrapper = fmt::format(
        "sleep 600 </dev/null >/dev/null 2>&1 & echo $! > {0}.tmp; mv {0}.tmp {0}; "
        "sh -c 'exec 3<>\"$0\"; echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; read _ <&3; sleep 600 & "
        "echo $! > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"' "
        "{1} {2} {3} </dev/null >/dev/null 2>&1 & exec \"$@\"",
        inherited_file.native(), foreign_go.native(), waiter_file.native(), foreign_file.native());
    daemon_.emplace(std::vector<std::string>{"/bin/sh", "-c", wrapper, "sh", bin, "run", "--relay-url", relay_url(),
                                             "--data-dir", data_.native(), "--workspace-command",
                                             "/bin/sh " + script.native(), "--heartbeat-secs", "1"},
                    DaemonOptions{});
    ASSERT_TRUE(daemon_->line({"daemon starting"}, 120s)) << daemon_->output();
    const pid_t daemon = daemon_->pid();
    relay_->expect(fmt::format("session {}", ++session), 20s);
    drop_heartbeats(*relay_);
    next_heartbeat(*relay_);
    auto inherited = pids_in(inherited_file);
    auto waiter = pids_in(waiter_file);
    ASSERT_EQ(inherited.size(), 1u);
    ASSERT_EQ(waiter.size(), 1u);
    started.hold(inherited[0]);
    started.hold(waiter[0]);

    auto open_marked = [&](Workspace& w) {
      open_workspace(*relay_, w.id);
      EXPECT_EQ(opened_reply(*relay_, w.id), ok_reply(w.id)) << daemon_->output();
      const std::string base = w.id.to_string();
      auto shell = pids_in(pids_ / (base + ".pids"));
      auto sub = pids_in(pids_ / (base + ".sub"));
      auto late = pids_in(pids_ / (base + ".late"));
      ASSERT_EQ(shell.size(), 2u) << daemon_->output();
      ASSERT_EQ(sub.size(), 1u);
      ASSERT_EQ(late.size(), 1u);
      w.procs = {shell[0], shell[1], sub[0], late[0]};
      w.keeper = keeper_of(shell[0]);
      for (pid_t pid : w.procs) started.hold(pid);
    };
    auto handed = [&](pid_t pid) { return eventually([&] { return parent_and_state(pid).first == daemon; }, 30s); };
    auto all_alive = [](const Workspace& w) {
      return std::all_of(w.procs.begin(), w.procs.end(), [](pid_t pid) { return alive(pid); });
    };
    auto none_alive = [](const Workspace& w) {
      return std::none_of(w.procs.begin(), w.procs.end(), [](pid_t pid) { return alive(pid); });
    };
    auto foreign_alive = [&] { return alive(inherited[0]) && alive(pids_in(foreign_file)[0]); };
    auto audited = [&](const char* action, const Uuid& id) {
      auto outcomes = audit_outcomes(data_ / "audit.jsonl", id);
      return std::find(outcomes.begin(), outcomes.end(), action) != outcomes.end();
    };

    std::vector<std::pair<Workspace, Workspace>> rows(std::size(orders));
    for (auto& [a, b] : rows) {
      open_marked(a);
      open_marked(b);
    }
    // The exit scan's round: X's teardown is held (its shell traced by the test, whose zombie the daemon cannot
    // reap until the test lets it go) while Y, found exited in the same scan and taken down beside it, is reopened.
    Workspace x, y;
    x.id = Uuid::parse("00000000-0000-4000-8000-000000000001");
    pid_t traced = 0;
    testing::Pidfd traced_shell;
    if (teardown == Teardown::exit_scan) {
      open_marked(x);
      open_marked(y);
      if (::ptrace(PTRACE_SEIZE, x.procs[0], nullptr, nullptr) == 0) {
        traced = x.procs[0];
        traced_shell = testing::Pidfd(traced);
      } else {
        std::cout << "not checking a reopen during the exit scan: cannot trace a workspace's shell: "
                  << std::strerror(errno) << "\n";
      }
      for (const auto* w : {&x, &y}) {
        w->keeper.signal(SIGKILL);
        ASSERT_TRUE(handed(w->procs[0])) << daemon_->output();
      }
    }
    struct Untrace {
      const pid_t& pid;  // 0 once its end was seen
      const testing::Pidfd& shell;
      ~Untrace() {
        if (pid > 0) end_traced(shell);
      }
    } untrace{traced, traced_shell};

    for (std::size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(orders[r].second);
      auto& [a, b] = rows[r];
      switch (orders[r].first) {
        case Order::older_first:
        case Order::newer_first: {
          const Workspace& first = orders[r].first == Order::older_first ? a : b;
          const Workspace& then = &first == &a ? b : a;
          first.keeper.signal(SIGKILL);
          ASSERT_TRUE(handed(first.procs[0])) << daemon_->output();
          then.keeper.signal(SIGKILL);
          break;
        }
        case Order::one_instant:
          a.keeper.signal(SIGKILL);
          b.keeper.signal(SIGKILL);
          break;
        case Order::after_another_claim:
          a.keeper.signal(SIGKILL);
          ASSERT_TRUE(handed(a.procs[0])) << daemon_->output();
          b.keeper.signal(SIGKILL);
          ASSERT_TRUE(daemon_->line({"a workspace's keeper was killed; the workspace has exited", b.id.to_string()}, 30s))
              << daemon_->output();
          // Only now does A's late child reach the daemon.
          ASSERT_TRUE(release(pids_ / (a.id.to_string() + ".go"))) << std::strerror(errno);
          ASSERT_TRUE(handed(a.procs[3])) << daemon_->output();
          a.procs.erase(a.procs.begin() + 2);  // the subshell has ended, handing its child over
          break;
      }
      ASSERT_TRUE(handed(a.procs[0]) && handed(b.procs[0])) << daemon_->output();
    }
    // The late child from elsewhere reaches the daemon after every keeper was started and killed.
    ASSERT_TRUE(release(foreign_go)) << std::strerror(errno);
    auto foreign = pids_in(foreign_file);
    ASSERT_EQ(foreign.size(), 1u);
    started.hold(foreign[0]);
    ASSERT_TRUE(handed(foreign[0])) << daemon_->output();

    switch (teardown) {
      case Teardown::close:
        for (std::size_t r = 0; r < rows.size(); ++r) {
          SCOPED_TRACE(orders[r].second);
          auto& [a, b] = rows[r];
          // The newer one first in half the rows, the older one in the others.
          const Workspace& first = r % 2 == 0 ? a : b;
          const Workspace& second = r % 2 == 0 ? b : a;
          send_control(*relay_, proto::CloseWorkspace{first.id});
          ASSERT_TRUE(eventually([&] { return audited_close(data_, first.id); })) << daemon_->output();
          EXPECT_TRUE(none_alive(first)) << "a process of the closed workspace outlived its close";
          // (unless the exit scan has begun taking the other one down meanwhile: it says so before it kills)
          EXPECT_TRUE(all_alive(second) || daemon_->line({"stopping workspace", second.id.to_string()}, 10s))
              << "the close ended the other workspace's processes\n" << daemon_->output();
          send_control(*relay_, proto::CloseWorkspace{second.id});
          ASSERT_TRUE(eventually([&] { return audited_close(data_, second.id); })) << daemon_->output();
          EXPECT_TRUE(none_alive(second)) << "a process of the closed workspace outlived its close";
          EXPECT_TRUE(foreign_alive()) << "a close ended a process that was no workspace's";
        }
        break;
      case Teardown::exit_scan: {
        if (traced > 0) {
          ASSERT_TRUE(daemon_->line({"stopping workspace", x.id.to_string()}, 60s)) << daemon_->output();
          for (const auto& suffix : {".pids", ".sub", ".late", ".go"}) fs::remove(pids_ / (y.id.to_string() + suffix));
          Workspace reopened;
          reopened.id = y.id;
          open_marked(reopened);
          y = std::move(reopened);
          // Let X's teardown go on: its shell's end is the daemon's to reap once the tracer has seen it.
          ASSERT_TRUE(eventually([&] { return ::waitpid(traced, nullptr, __WALL | WNOHANG) == traced; }, 30s));
          traced = 0;
          EXPECT_TRUE(eventually([&] { return audited("exited failed", x.id); }, 60s)) << daemon_->output();
          EXPECT_TRUE(none_alive(x));
        }
        for (std::size_t r = 0; r < rows.size(); ++r) {
          SCOPED_TRACE(orders[r].second);
          for (const auto* w : {&rows[r].first, &rows[r].second}) {
            ASSERT_TRUE(eventually([&] { return audited("exited failed", w->id); }, 60s)) << daemon_->output();
            EXPECT_TRUE(none_alive(*w)) << "a process of the exited workspace outlived the exit scan's teardown";
          }
        }
        const std::string reason = R"("detail":{"reason":"the workspace's keeper was killed underneath the daemon"}})";
        for (const auto& line : audit_lines(data_ / "audit.jsonl")) {
          if (line.find(R"("action":"workspace.exited")") != std::string::npos) {
            EXPECT_THAT(line, HasSubstr(reason));
          }
        }
        EXPECT_TRUE(foreign_alive()) << "the exit scan ended a process that was no workspace's";
        if (!y.procs.empty() && y.keeper.held() && audited("open ok", y.id)) {
          EXPECT_TRUE(all_alive(y)) << "the exit scan ended a workspace reopened meanwhile\n" << daemon_->output();
          // The reopened one runs on, unrecorded. The killed instance's exit is recorded when the scan's teardown
          // of it ends before the reopen comes to it; a reopen that comes first takes the exited instance down
          // itself, as an open does, and no exit is recorded: at most one, never the reopened one's.
          const auto outcomes = audit_outcomes(data_ / "audit.jsonl", y.id);
          EXPECT_LE(std::count(outcomes.begin(), outcomes.end(), "exited failed"), 1)
              << "a reopened workspace was recorded as exited\n" << daemon_->output();
          EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "open ok"), 2) << daemon_->output();
        }
        break;
      }
      case Teardown::stop:
        break;
    }
    stop_cleanly();
    for (const auto& [a, b] : rows) {
      EXPECT_TRUE(none_alive(a) && none_alive(b)) << "a workspace's process outlived the daemon's stop";
    }
    EXPECT_TRUE(none_alive(y)) << "a workspace's process outlived the daemon's stop";
    EXPECT_TRUE(foreign_alive()) << "the daemon's stop ended a process that was no workspace's";
    // Whatever is left holds the daemon's output open: it goes first.
    started.kill_all();
    daemon_.reset();
    if (::testing::Test::HasFailure()) return;
  }
}

// Teardowns of killed keepers side by side: the keepers of a burst of workspaces are killed at one instant, and
// their teardowns run at once (their closes sent back to back; half of them beside the exit scan; all of them once
// the exit scan's teardown of one of them has begun; half of them beside the daemon's stop), round after round.
// Each teardown ends every process that carries its workspace's token, whatever the others are looking at
// meanwhile: none of a workspace's processes runs once a teardown of it is recorded (a close that came while
// another teardown had it is recorded once that one has ended), and none outlives the stop.
TEST_F(RunE2e, TeardownsOfKilledKeepersSideBySideLeaveNothingOfTheirWorkspacesRunning) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  constexpr int burst = 16, rounds = 3;
  enum class Teardown { closes, closes_and_exit_scan, closes_once_the_exit_scan_began, stop };
  const std::pair<Teardown, const char*> teardowns[] = {
      {Teardown::closes, "closes sent at once"},
      {Teardown::closes_and_exit_scan, "closes beside the exit scan"},
      {Teardown::closes_once_the_exit_scan_began, "closes sent once the exit scan's teardown began"},
      {Teardown::stop, "the daemon's stop"}};
  const fs::path script = write_marked_workspace(dir_.path(), pids_);
  testing::StartedProcesses started;
  struct Workspace {
    Uuid id = Uuid::random_v4();
    testing::Pidfd keeper;
    std::vector<pid_t> procs;
    bool closed = false;  // a close was sent for it
  };
  auto running = [](const Workspace& w) {
    std::vector<pid_t> out;
    std::copy_if(w.procs.begin(), w.procs.end(), std::back_inserter(out), [](pid_t pid) { return alive(pid); });
    return out;
  };

  int session = 0;
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& [teardown, teardown_name] : teardowns) {
      SCOPED_TRACE(fmt::format("round {}: {}", round, teardown_name));
      if (!daemon_) {
        ASSERT_TRUE(start({"--workspace-command", "/bin/sh " + script.native(), "--heartbeat-secs", "1"}));
        relay_->expect(fmt::format("session {}", ++session), 20s);
        drop_heartbeats(*relay_);
        next_heartbeat(*relay_);  // the control stream is up
      }
      const pid_t daemon = daemon_->pid();
      std::vector<Workspace> burst_of(burst);
      std::vector<Uuid> ids;
      for (const auto& w : burst_of) ids.push_back(w.id);
      open_all(ids);
      if (::testing::Test::HasFailure()) return;
      for (auto& w : burst_of) {
        // Its shell and the process that left its session, the subshell, and the subshell's child.
        for (const char* suffix : {".pids", ".sub", ".late"}) {
          auto pids = pids_in(pids_ / (w.id.to_string() + suffix), 60s);
          w.procs.insert(w.procs.end(), pids.begin(), pids.end());
        }
        ASSERT_EQ(w.procs.size(), 4u) << daemon_->output();
        for (pid_t pid : w.procs) started.hold(pid);
        w.keeper = keeper_of(w.procs[0]);
        ASSERT_TRUE(w.keeper.held());
      }
      for (const auto& w : burst_of) w.keeper.signal(SIGKILL);
      for (const auto& w : burst_of) {
        ASSERT_TRUE(eventually([&] { return parent_and_state(w.procs[0]).first == daemon; }, 30s))
            << "a killed keeper's shell was not handed to the daemon\n" << daemon_->output();
      }

      if (teardown == Teardown::closes_once_the_exit_scan_began) {
        // The exit scan says so before it kills: from then on it has taken one of them out of the table.
        ASSERT_TRUE(eventually(
            [&] {
              return std::any_of(burst_of.begin(), burst_of.end(), [&](const Workspace& w) {
                return daemon_->line({"stopping workspace", w.id.to_string()}, 0ms).has_value();
              });
            },
            60s))
            << daemon_->output();
      }
      // Every close at once; beside the exit scan or the stop, half of them, the other half left to those.
      for (std::size_t i = 0; i < burst_of.size(); ++i) {
        burst_of[i].closed = teardown == Teardown::closes || teardown == Teardown::closes_once_the_exit_scan_began ||
                             i % 2 == 0;
        if (burst_of[i].closed) send_control(*relay_, proto::CloseWorkspace{burst_of[i].id});
      }
      if (teardown == Teardown::stop) {
        stop_cleanly();
        for (const auto& w : burst_of) {
          EXPECT_THAT(running(w), IsEmpty()) << "a workspace's process outlived the daemon's stop";
        }
        daemon_.reset();
        continue;
      }
      // Each teardown record is checked the moment it is seen: a close's, or the exit scan's. A workspace is
      // settled at its close's record, or at the exit scan's when no close was sent for it.
      std::map<std::string, std::size_t> checked;  // teardown records checked, per workspace
      std::set<std::string> settled;
      ASSERT_TRUE(eventually(
          [&] {
            for (const auto& w : burst_of) {
              const std::string id = w.id.to_string();
              if (settled.contains(id)) continue;
              auto outcomes = audit_outcomes(data_ / "audit.jsonl", w.id);
              std::erase(outcomes, "open ok");
              for (std::size_t i = checked[id]; i < outcomes.size(); ++i) {
                EXPECT_THAT(outcomes[i], AnyOf("close ok", "exited failed")) << daemon_->output();
                EXPECT_THAT(running(w), IsEmpty())
                    << "a process of workspace " << id << " still runs once its teardown was recorded as "
                    << outcomes[i];
                if (outcomes[i].starts_with("close") || !w.closed) settled.insert(id);
              }
              checked[id] = outcomes.size();
            }
            return settled.size() == burst_of.size();
          },
          120s))
          << settled.size() << " of " << burst_of.size() << " teardowns recorded\n" << daemon_->output();
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A workspace for the teardowns that another teardown may be running: it writes its token to "<id>.token" and its
// shell's pid to "<id>.shell", then, with "<id>.below" beside its pids, starts a process that carries the token
// (its pid in "<id>.marked") and becomes one that does not (`env -i`); with "<id>.exec", starts 4 processes that
// keep replacing their program with themselves, each in a session of its own (out of reach of the group's kill),
// token kept in an environment widened by 20000 entries (their pids in "<id>.loopers"), and with "<id>.norandom"
// beside it too, each with address-space randomisation turned off (so that each exec lays its environment out at
// the same address); otherwise it starts a
// chain of 300 shells, each the parent of the next, carrying the token (the last writes "<id>.deep"), whose
// teardown takes a round a level once its keeper is killed.
// The lines a workspace script writes its token ("<id>.token") and its shell's pid ("<id>.shell") with, into "$d".
constexpr const char* token_and_shell_lines =
    "echo \"$WARDEND_WORKSPACE_TOKEN\" > \"$d/$id.token.tmp\"; mv \"$d/$id.token.tmp\" \"$d/$id.token\"\n"
    "echo $$ > \"$d/$id.shell.tmp\"; mv \"$d/$id.shell.tmp\" \"$d/$id.shell\"\n";

fs::path write_chain_workspace(const fs::path& dir, const fs::path& pids) {
  fs::path script = dir / "chain_workspace.sh";
  std::ofstream(script) << "d=" << pids.native() << "; id=$WORKSPACE_ID\n"
                        << token_and_shell_lines
                        << "if [ -e \"$d/$id.below\" ]; then\n"
                           "  sleep 600 </dev/null >/dev/null 2>&1 &\n"
                           "  echo $! > \"$d/$id.marked.tmp\"; mv \"$d/$id.marked.tmp\" \"$d/$id.marked\"\n"
                           "  exec env -i sleep 600\n"
                           "fi\n"
                           "if [ -e \"$d/$id.exec\" ]; then\n"
                           "  for i in 1 2 3 4; do\n"
                           "    if [ -e \"$d/$id.norandom\" ]; then\n"
                           "      setsid setarch -R " EXEC_LOOP_BINARY " 20000 </dev/null >/dev/null 2>&1 &\n"
                           "    else\n"
                           "      setsid " EXEC_LOOP_BINARY " 20000 </dev/null >/dev/null 2>&1 &\n"
                           "    fi\n"
                           "    echo $! >> \"$d/$id.loopers.tmp\"\n"
                           "  done\n"
                           "  mv \"$d/$id.loopers.tmp\" \"$d/$id.loopers\"; exec sleep 600\n"
                           "fi\n"
                           "chain() {\n"
                           "  if [ \"$1\" -gt 0 ]; then ( chain $(($1 - 1)) ) & wait\n"
                           "  else : > \"$d/$id.deep\"; exec sleep 600; fi\n"
                           "}\n"
                           "chain 300 </dev/null >/dev/null 2>&1\n";
  return script;
}

// A freezer cgroup of the test's own (cgroup v1): a process frozen in it does not end on SIGKILL until it is
// thawed, as one stuck in the kernel would not (cgroup v2's own freeze will not do: a process frozen there still
// dies of SIGKILL). Made in the host's freezer hierarchy; where none is mounted (a host with cgroup v2 alone, or
// one whose freezer mount is hidden), in the v1 freezer controller mounted by a helper of the test's own in a
// mount namespace of its own, reached through that helper's root. When it goes it is thawed, what it still holds
// moved back out, and it is removed, and the helper killed.
class Freezer {
 public:
  Freezer() {
    if (::geteuid() != 0) {
      why_ = "needs root";
      return;
    }
    if (!fs::exists(root_ / "cgroup.procs") && !mount_own()) return;
    dir_ = root_ / ("wardend-test-" + Uuid::random_v4().to_string());
    std::error_code ec;
    if (!fs::create_directory(dir_, ec) || !fs::exists(dir_ / "freezer.state")) {
      why_ = fmt::format("cannot make a freezer cgroup in {}: {}", root_.native(), ec ? ec.message() : "not one");
      ::rmdir(dir_.c_str());
      return;
    }
    usable_ = true;
  }
  Freezer(const Freezer&) = delete;
  Freezer& operator=(const Freezer&) = delete;
  ~Freezer() {
    if (!usable_) return;
    thaw();
    for (pid_t pid : pids_in(dir_ / "cgroup.procs")) write(root_ / "cgroup.procs", pid);
    ::rmdir(dir_.c_str());
  }
  bool usable() const { return usable_; }
  // Why it is not usable.
  const std::string& why() const { return why_; }
  // Moves `pid` in and freezes it: true once the cgroup reads frozen.
  bool freeze(pid_t pid) {
    if (!usable_ || !write(dir_ / "cgroup.procs", pid) || !write(dir_ / "freezer.state", "FROZEN")) return false;
    return eventually([&] { return testing::file_text(dir_ / "freezer.state").starts_with("FROZEN"); }, 30s);
  }
  void thaw() { write(dir_ / "freezer.state", "THAWED"); }

 private:
  // Mounts the freezer controller in a mount namespace of a helper's own; true once `root_` is its root there.
  bool mount_own() {
    const fs::path point = mount_dir_.path() / "freezer";
    fs::create_directory(point);
    process::Command command;
    command.argv = {testing::host_program("unshare").native(), "--mount", "--propagation", "private", "/bin/sh", "-c",
                    "mount -t cgroup -o freezer none \"$0\" && echo mounted && exec sleep 100000", point.native()};
    command.out = process::Stdio::pipe;
    try {
      helper_.emplace(process::spawn(command));
    } catch (const std::exception& e) {
      why_ = fmt::format("cannot start a mount namespace of the test's own: {}", e.what());
      return false;
    }
    const int out = helper_->take_stdout();
    std::string said;
    pollfd ready{out, POLLIN, 0};
    char buffer[64];
    while (said.find('\n') == std::string::npos && ::poll(&ready, 1, 30000) > 0) {
      const ssize_t n = ::read(out, buffer, sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out);
    if (said != "mounted\n") {
      why_ = "no cgroup-v1 freezer is mounted, and none could be mounted in a mount namespace of the test's own";
      helper_.reset();
      return false;
    }
    root_ = fs::path("/proc") / std::to_string(helper_->pid()) / "root" / point.relative_path();
    return true;
  }
  template <class T>
  static bool write(const fs::path& file, const T& value) {
    std::ofstream out(file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }
  testing::TempDir mount_dir_;
  std::optional<process::Child> helper_;  // holds the mount namespace of the test's own freezer, if any
  fs::path root_ = "/sys/fs/cgroup/freezer";
  fs::path dir_;
  bool usable_ = false;
  std::string why_;
};

// Whether a test must fail rather than skip when it cannot have what it checks with: where scripts/test says so
// (WARDEND_FREEZER_REQUIRED=1), and under CI (any value of CI but "false" or "0").
bool checks_required() {
  const char* required = std::getenv("WARDEND_FREEZER_REQUIRED");
  if (required && std::string_view(required) == "1") return true;
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) != "" && std::string_view(ci) != "false" && std::string_view(ci) != "0";
}

// Ends the test, skipped (visibly) or, where checks are required, failed, when `freezer` cannot be had. Not
// being root is a skip, as for every test that needs root.
#define SKIP_OR_FAIL_WITHOUT(freezer)                                                                      \
  do {                                                                                                     \
    if (!(freezer).usable()) {                                                                             \
      if (::geteuid() == 0 && checks_required()) FAIL() << "no freezer cgroup to hold a process in: " << (freezer).why(); \
      GTEST_SKIP() << "no freezer cgroup to hold a process in: " << (freezer).why();                      \
    }                                                                                                      \
  } while (0)

// The processes that run with `token` in their environment, anywhere on the host.
std::vector<pid_t> carrying_token(const std::string& token) {
  const std::string entry = "WARDEND_WORKSPACE_TOKEN=" + token;
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().native();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (testing::carries(pid, entry) && alive(pid)) out.push_back(pid);
  }
  return out;
}

// What carries any of `tokens` when it goes is the test's to end, whatever became of its daemon.
struct EndCarriers {
  std::vector<std::string>& tokens;
  ~EndCarriers() {
    testing::StartedProcesses left;
    for (const auto& token : tokens) {
      for (pid_t pid : carrying_token(token)) {
        left.hold_if(pid, [&](pid_t p) { return testing::carries(p, "WARDEND_WORKSPACE_TOKEN=" + token); });
      }
    }
  }
};

// A close that comes once another teardown of its workspace is under way (the exit scan's, after the workspace
// killed its keeper) is done when that teardown is, and answers with its outcome: its record comes only once
// nothing carrying the workspace's token runs, and is a failure when that teardown failed (a process held by a
// tracer, which the daemon cannot reap). The daemon's stop while the exit scan's teardown runs leaves nothing of
// the workspace running either. And a process that carries the token below one that does not is found by the
// look over the whole tree below the daemon, and ended by the close.
TEST_F(RunE2e, ACloseAfterAnotherTeardownTookItsWorkspaceAnswersWhenThatOneEnds) {
  START_OR_SKIP({"--workspace-command", "/bin/sh " + write_chain_workspace(dir_.path(), pids_).native(),
                 "--heartbeat-secs", "1"});
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);
  testing::StartedProcesses started;
  Freezer freezer;
  std::optional<std::string> unchecked;  // why the row that needs the freezer could not check
  std::vector<std::string> tokens;
  EndCarriers end_carriers{tokens};

  struct Workspace {
    Uuid id = Uuid::random_v4();
    std::string token;
    pid_t shell = 0;
    testing::Pidfd keeper;
  };
  // `mode`: "chain", "below", "exec" or "norandom" (see write_chain_workspace).
  auto open_one = [&](Workspace& w, std::string mode) {
    const std::string base = w.id.to_string();
    const bool below = mode == "below";
    if (mode == "norandom") {
      std::ofstream(pids_ / (base + ".norandom")).put('x');
      mode = "exec";
    }
    if (mode != "chain") std::ofstream(pids_ / (base + "." + mode)).put('x');
    open_workspace(*relay_, w.id);
    EXPECT_EQ(opened_reply(*relay_, w.id), ok_reply(w.id)) << daemon_->output();
    auto shell = pids_in(pids_ / (base + ".shell"));
    ASSERT_EQ(shell.size(), 1u) << daemon_->output();
    w.shell = shell[0];
    std::ifstream(pids_ / (base + ".token")) >> w.token;
    ASSERT_EQ(w.token.size(), 32u);
    tokens.push_back(w.token);
    if (below) {
      ASSERT_EQ(pids_in(pids_ / (base + ".marked")).size(), 1u);
    } else if (mode == "exec") {
      ASSERT_TRUE(eventually([&] { return fs::exists(pids_ / (base + ".loopers")); }, 60s)) << daemon_->output();
    } else {
      ASSERT_TRUE(eventually([&] { return fs::exists(pids_ / (base + ".deep")); }, 60s)) << "the chain never ended";
    }
    w.keeper = keeper_of(w.shell);
    ASSERT_TRUE(w.keeper.held());
  };
  // The outcome of the close of `w` as recorded, waiting for it; empty when none came.
  auto close_record = [&](const Workspace& w, std::chrono::seconds limit) {
    std::string outcome;
    eventually(
        [&] {
          for (const auto& o : audit_outcomes(data_ / "audit.jsonl", w.id)) {
            if (o.starts_with("close ")) outcome = o;
          }
          return !outcome.empty();
        },
        limit);
    return outcome;
  };
  // The outcomes of the closes of `w` as recorded, once there are `n` of them (fewer when they did not come).
  auto close_records = [&](const Workspace& w, std::size_t n) {
    std::vector<std::string> closes;
    eventually(
        [&] {
          closes.clear();
          for (const auto& o : audit_outcomes(data_ / "audit.jsonl", w.id)) {
            if (o.starts_with("close ")) closes.push_back(o);
          }
          return closes.size() >= n;
        },
        60s);
    return closes;
  };
  auto exit_scan_took = [&](const Workspace& w) {
    w.keeper.signal(SIGKILL);
    return daemon_->line({"stopping workspace", w.id.to_string()}, 60s).has_value();
  };

  {
    SCOPED_TRACE("a close once the exit scan's teardown has begun");
    Workspace w;
    open_one(w, "chain");
    ASSERT_TRUE(exit_scan_took(w)) << daemon_->output();
    send_control(*relay_, proto::CloseWorkspace{w.id});
    const std::string outcome = close_record(w, 60s);
    EXPECT_THAT(carrying_token(w.token), IsEmpty()) << "the close was recorded while its workspace's processes ran";
    EXPECT_EQ(outcome, "close ok") << daemon_->output();
  }
  {
    SCOPED_TRACE("a close once the exit scan's teardown has begun, which fails");
    Workspace w;
    open_one(w, "chain");
    // Its shell, once killed, stays a zombie that only the test (its tracer) can let go, so the teardown fails.
    if (::ptrace(PTRACE_SEIZE, w.shell, nullptr, nullptr) != 0) {
      std::cout << "not checking a failed teardown: cannot trace a workspace's shell: " << std::strerror(errno) << "\n";
    } else {
      struct Untrace {
        testing::Pidfd shell;
        ~Untrace() { end_traced(shell); }  // ended already, or now
      } untrace{testing::Pidfd(w.shell)};
      ASSERT_TRUE(exit_scan_took(w)) << daemon_->output();
      send_control(*relay_, proto::CloseWorkspace{w.id});
      EXPECT_EQ(close_record(w, 60s), "close failed") << daemon_->output();
      EXPECT_TRUE(daemon_->line({"ERROR", "failed to close workspace", w.id.to_string(), "still run after SIGKILL"}, 1s))
          << daemon_->output();
    }
  }
  {
    SCOPED_TRACE("a process carrying the token below one that does not");
    Workspace w;
    open_one(w, "below");
    started.hold(w.shell);  // it escapes the teardown without the token: the test's to end
    const pid_t marked = pids_in(pids_ / (w.id.to_string() + ".marked")).at(0);
    w.keeper.signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return parent_and_state(w.shell).first == daemon_->pid(); }, 30s))
        << daemon_->output();
    send_control(*relay_, proto::CloseWorkspace{w.id});
    EXPECT_EQ(close_record(w, 60s), "close ok") << daemon_->output();
    EXPECT_FALSE(alive(marked)) << "a process carrying the token below one without it outlived the close";
    EXPECT_THAT(carrying_token(w.token), IsEmpty());
  }
  for (const char* mode : {"exec", "norandom"}) {
    SCOPED_TRACE(fmt::format("processes carrying the token that keep replacing their program ({})", mode));
    Workspace w;
    open_one(w, mode);
    std::vector<pid_t> loopers = pids_in(pids_ / (w.id.to_string() + ".loopers"));
    ASSERT_EQ(loopers.size(), 4u);
    for (pid_t pid : loopers) started.hold(pid);  // just recorded, and they never end by themselves
    w.keeper.signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return parent_and_state(w.shell).first == daemon_->pid(); }, 30s))
        << daemon_->output();
    send_control(*relay_, proto::CloseWorkspace{w.id});
    EXPECT_EQ(close_record(w, 60s), "close ok") << daemon_->output();
    for (pid_t pid : loopers) EXPECT_FALSE(alive(pid)) << pid << " replaced its program through the close";
  }
  {
    SCOPED_TRACE("a close once the exit scan's teardown has failed, and one once what it left has ended");
    Workspace w;
    open_one(w, "chain");
    started.hold(w.shell);
    // Its shell, frozen, does not end on the teardown's SIGKILL until the test thaws it.
    if (!freezer.usable()) {
      unchecked.emplace(freezer.why());  // the test ends skipped or failed once the other rows have run
    } else {
      ASSERT_TRUE(freezer.freeze(w.shell));
      w.keeper.signal(SIGKILL);
      ASSERT_TRUE(daemon_->line({"ERROR", "could not end what a workspace's killed keeper left", w.id.to_string()},
                                60s))
          << daemon_->output();
      // What lies below the shell that does not end was ended all the same.
      EXPECT_THAT(carrying_token(w.token), ElementsAre(w.shell)) << daemon_->output();
      // The exit scan's teardown is recorded as it ends, with its failure.
      EXPECT_TRUE(eventually([&] {
        const auto outcomes = audit_outcomes(data_ / "audit.jsonl", w.id);
        return std::find(outcomes.begin(), outcomes.end(), "exited failed") != outcomes.end();
      }, 30s)) << daemon_->output();
      send_control(*relay_, proto::CloseWorkspace{w.id});
      EXPECT_THAT(close_records(w, 1), ElementsAre("close failed")) << daemon_->output();
      EXPECT_TRUE(daemon_->line({"ERROR", "failed to close workspace", w.id.to_string(), "still run after SIGKILL",
                                 std::to_string(w.shell)}, 5s))
          << daemon_->output();
      EXPECT_TRUE(alive(w.shell));
      freezer.thaw();
      ASSERT_TRUE(eventually([&] { return !alive(w.shell); }, 30s)) << "the thawed shell did not end";
      send_control(*relay_, proto::CloseWorkspace{w.id});
      EXPECT_THAT(close_records(w, 2), ElementsAre("close failed", "close ok")) << daemon_->output();
      EXPECT_THAT(carrying_token(w.token), IsEmpty());
    }
  }
  {
    SCOPED_TRACE("the daemon's stop while the exit scan's teardown runs");
    Workspace w;
    open_one(w, "chain");
    ASSERT_TRUE(exit_scan_took(w)) << daemon_->output();
    stop_cleanly();
    EXPECT_THAT(carrying_token(w.token), IsEmpty()) << "a process of the workspace outlived the daemon";
  }
  if (unchecked) SKIP_OR_FAIL_WITHOUT(freezer);
}

// The daemon's stop while the exit scan's teardown of a workspace is failing (its shell frozen, so that it does
// not end on SIGKILL): the stop waits for that teardown, which is recorded with its failure, then tries what it
// left once more itself and reports what still runs; nothing carrying the token runs once the test thaws it.
TEST_F(RunE2e, TheStopWaitsForAFailingExitScanTeardownWhichIsRecorded) {
  START_OR_SKIP({"--workspace-command", "/bin/sh " + write_chain_workspace(dir_.path(), pids_).native(),
                 "--heartbeat-secs", "1"});
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);
  Freezer freezer;
  SKIP_OR_FAIL_WITHOUT(freezer);
  const Uuid id = Uuid::random_v4();
  open_workspace(*relay_, id);
  ASSERT_EQ(opened_reply(*relay_, id), ok_reply(id)) << daemon_->output();
  const auto shell = pids_in(pids_ / (id.to_string() + ".shell"));
  ASSERT_EQ(shell.size(), 1u) << daemon_->output();
  testing::StartedProcesses started;
  started.hold(shell[0]);
  std::string token;
  std::ifstream(pids_ / (id.to_string() + ".token")) >> token;
  std::vector<std::string> tokens{token};
  EndCarriers end_carriers{tokens};  // should the stop leave any of them running
  ASSERT_TRUE(eventually([&] { return fs::exists(pids_ / (id.to_string() + ".deep")); }, 60s)) << "no chain";
  testing::Pidfd keeper = keeper_of(shell[0]);
  ASSERT_TRUE(keeper.held());
  ASSERT_TRUE(freezer.freeze(shell[0]));

  keeper.signal(SIGKILL);
  ASSERT_TRUE(daemon_->line({"stopping workspace", id.to_string()}, 60s)) << daemon_->output();
  auto status = daemon_->stop(SIGTERM, 120s);
  // All but the frozen shell was ended, the chain below it included.
  EXPECT_THAT(carrying_token(token), ElementsAre(shell[0]));
  ASSERT_TRUE(status) << "the daemon did not stop on SIGTERM:\n" << daemon_->output();
  EXPECT_EQ(*status, (process::ExitStatus{0, 0})) << daemon_->output();
  EXPECT_THAT(audit_outcomes(data_ / "audit.jsonl", id), ElementsAre("open ok", "exited failed")) << daemon_->output();
  bool with_words = false;
  for (const auto& line : audit_lines(data_ / "audit.jsonl")) {
    with_words = with_words || (line.find(R"("action":"workspace.exited")") != std::string::npos &&
                                line.find("still run after SIGKILL") != std::string::npos);
  }
  EXPECT_TRUE(with_words) << "the exit record does not say why the teardown failed";
  EXPECT_TRUE(daemon_->line({"ERROR", "could not stop a workspace process while the daemon stops", id.to_string(),
                             "still run after SIGKILL"}, 1s))
      << daemon_->output();
  freezer.thaw();
  EXPECT_TRUE(eventually([&] { return carrying_token(token).empty(); }, 30s)) << [&] {
    std::string left = "the thawed shell did not end; still carrying the token:";
    for (pid_t pid : carrying_token(token)) {
      const auto [parent, state] = parent_and_state(pid);
      left += fmt::format(" {} (parent {}, state {})", pid, parent, state);
    }
    return left;
  }();
}

// A workspace that keeps a process the test can freeze: it writes its token to "<id>.token" and its shell's pid to
// "<id>.shell", keeps no copy of the daemon's output, starts `sleep` (its pid in "<id>.sleep") beside two more
// children, and waits for them. With "<id>.chain" beside its pids, it also starts a chain of 300 shells, each the
// parent of the next, in the background; with "<id>.unread", a process in a session of its own whose environment
// no look can read (its pid in "<id>.unread_pid"). It writes "<id>.ready" once all of that runs. The test removes
// those files before it opens the same id again.
fs::path write_stuck_workspace(const fs::path& dir, const fs::path& pids) {
  fs::path script = dir / "stuck_workspace.sh";
  std::ofstream(script) << "d=" << pids.native() << "; id=$WORKSPACE_ID\n"
                           "exec </dev/null >/dev/null 2>&1\n"
                        << token_and_shell_lines
                        << "if [ -e \"$d/$id.unread\" ]; then setsid " UNREADABLE_ENVIRONMENT_BINARY " \"$d/$id.unread_pid\" & fi\n"
                           "if [ -e \"$d/$id.chain\" ]; then\n"
                           "  chain() {\n"
                           "    if [ \"$1\" -gt 0 ]; then ( chain $(($1 - 1)) ) & wait\n"
                           "    else : > \"$d/$id.deep\"; exec sleep 600; fi\n"
                           "  }\n"
                           "  chain 300 &\n"
                           "fi\n"
                           "sleep 100000 & echo $! > \"$d/$id.sleep.tmp\"; mv \"$d/$id.sleep.tmp\" \"$d/$id.sleep\"\n"
                           "sleep 100000 & sleep 100000 &\n"
                           ": > \"$d/$id.ready\"\n"
                           "wait\n";
  return script;
}

// One instance of a stuck workspace as the test sees it; `opened_stuck` opens it.
struct StuckInstance {
  Uuid id;
  std::string token;
  pid_t shell = 0;
  pid_t sleep = 0;
  testing::Pidfd keeper;
};

class StuckE2e : public RunE2e {
 protected:
  // Starts the daemon with the stuck workspace as its command and waits for its relay session; false when it did
  // not start (or `run` is not wired yet).
  bool start_stuck() {
    if (!start({"--workspace-command", "/bin/sh " + write_stuck_workspace(dir_.path(), pids_).native(),
                "--heartbeat-secs", "1"})) {
      return false;
    }
    relay_->expect("session 1", 20s);
    next_heartbeat(*relay_);
    return true;
  }
  // Opens `id` (with `modes`: "chain", "unread") and waits until its workspace runs whole.
  void open_stuck(StuckInstance& w, const Uuid& id, std::vector<std::string> modes = {}) {
    const std::string base = id.to_string();
    for (const char* name : {".token", ".shell", ".sleep", ".ready", ".chain", ".unread", ".unread_pid", ".deep"}) {
      fs::remove(pids_ / (base + name));
    }
    for (const auto& mode : modes) std::ofstream(pids_ / (base + "." + mode)).put('x');
    w.id = id;
    open_workspace(*relay_, id);
    ASSERT_EQ(opened_reply(*relay_, id), ok_reply(id)) << daemon_->output();
    ASSERT_TRUE(eventually([&] { return fs::exists(pids_ / (base + ".ready")); }, 60s)) << daemon_->output();
    if (std::find(modes.begin(), modes.end(), "chain") != modes.end()) {
      ASSERT_TRUE(eventually([&] { return fs::exists(pids_ / (base + ".deep")); }, 60s)) << "the chain never ended";
    }
    std::ifstream(pids_ / (base + ".token")) >> w.token;
    ASSERT_EQ(w.token.size(), 32u);
    tokens_.push_back(w.token);
    w.shell = pids_in(pids_ / (base + ".shell")).at(0);
    w.sleep = pids_in(pids_ / (base + ".sleep")).at(0);
    w.keeper = keeper_of(w.shell);
    ASSERT_TRUE(w.keeper.held());
  }
  // Opens `id` as `open_stuck` does and freezes its sleep, which then does not end on SIGKILL until it is thawed.
  void open_frozen(StuckInstance& w, const Uuid& id) {
    ASSERT_NO_FATAL_FAILURE(open_stuck(w, id));
    started_.hold(w.sleep);
    ASSERT_TRUE(freezer_.freeze(w.sleep));
  }
  // The outcomes recorded for `id` once there are `n` of them (fewer when they did not come).
  std::vector<std::string> outcomes(const Uuid& id, std::size_t n, std::chrono::seconds limit = 120s) {
    std::vector<std::string> out;
    eventually([&] { return (out = audit_outcomes(data_ / "audit.jsonl", id)).size() >= n; }, limit);
    return out;
  }
  // The `workspace.exited` and `workspace.close` records of `id`, whole.
  std::vector<std::string> teardown_records(const Uuid& id) {
    std::vector<std::string> out;
    for (const auto& line : audit_lines(data_ / "audit.jsonl")) {
      if (line.find(id.to_string()) != std::string::npos && line.find(R"("action":"workspace.open")") == std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  testing::StartedProcesses started_;
  Freezer freezer_;  // thawed only once what carries the tokens has been sent SIGKILL
  std::vector<std::string> tokens_;
  EndCarriers end_carriers_{tokens_};
};

// Starts the daemon as `start_stuck` does, or ends the test (skipped where `run` is not wired); with `freezing`, ends
// it too where there is no freezer cgroup to hold a process in.
#define START_STUCK_OR_SKIP(freezing)                                                 \
  do {                                                                                \
    if (!start_stuck()) {                                                             \
      if (not_wired_) GTEST_SKIP() << not_wired_;                                     \
      return;                                                                         \
    }                                                                                 \
    if (freezing) SKIP_OR_FAIL_WITHOUT(freezer_);                                     \
  } while (0)

// A close whose keeper is alive but cannot end its tree (a process below it is frozen, so it does not end on
// SIGKILL) answers within the teardown's limit all the same: the keeper is killed, what it kept is ended but the
// frozen process, and the close fails naming it. A re-open of the id runs beside it, and the daemon's stop tries the
// frozen process again and reports it; once the daemon has gone nothing of the workspace runs but the frozen
// process, the keepers included.
TEST_F(StuckE2e, ACloseWhoseLiveKeeperCannotEndItsTreeAnswersAndTheStopRetriesIt) {
  START_STUCK_OR_SKIP(true);
  const Uuid id = Uuid::random_v4();
  StuckInstance first;
  ASSERT_NO_FATAL_FAILURE(open_frozen(first, id));

  send_control(*relay_, proto::CloseWorkspace{id});
  EXPECT_THAT(outcomes(id, 2), ElementsAre("open ok", "close failed")) << daemon_->output();
  EXPECT_TRUE(daemon_->line({"ERROR", "failed to close workspace", id.to_string(), "still run after SIGKILL",
                             std::to_string(first.sleep)}, 5s))
      << daemon_->output();
  EXPECT_TRUE(eventually([&] { return !alive(first.keeper.pid()); }, 30s)) << "the keeper outlived the close";
  EXPECT_THAT(carrying_token(first.token), ElementsAre(first.sleep)) << daemon_->output();

  // A re-open of the id runs beside what still carries the first instance's token.
  StuckInstance second;
  ASSERT_NO_FATAL_FAILURE(open_stuck(second, id));

  auto status = daemon_->stop(SIGTERM, 120s);
  ASSERT_TRUE(status) << "the daemon did not stop on SIGTERM:\n" << daemon_->output();
  EXPECT_EQ(*status, (process::ExitStatus{0, 0})) << daemon_->output();
  EXPECT_TRUE(daemon_->line({"ERROR", "could not stop a workspace process while the daemon stops",
                             "daemon.shutdown_close_failed", id.to_string(), std::to_string(first.sleep)}, 1s))
      << daemon_->output();
  EXPECT_THAT(carrying_token(first.token), ElementsAre(first.sleep));
  EXPECT_THAT(carrying_token(second.token), IsEmpty()) << "the re-opened instance outlived the daemon";
  EXPECT_FALSE(alive(first.keeper.pid()));
  EXPECT_FALSE(alive(second.keeper.pid()));
  freezer_.thaw();
  EXPECT_TRUE(eventually([&] { return carrying_token(first.token).empty(); }, 30s)) << "the thawed sleep did not end";
}

// A close that comes while the exit scan's teardown of one instance runs answers for every token of its workspace:
// an earlier instance left a frozen process behind, so that teardown, and the close with it, fail, naming it.
TEST_F(StuckE2e, ACloseBehindAnotherTeardownAnswersForWhatEarlierTeardownsLeft) {
  START_STUCK_OR_SKIP(true);
  const Uuid id = Uuid::random_v4();
  StuckInstance first;
  ASSERT_NO_FATAL_FAILURE(open_frozen(first, id));
  first.keeper.signal(SIGKILL);
  EXPECT_THAT(outcomes(id, 2), ElementsAre("open ok", "exited failed")) << daemon_->output();

  StuckInstance second;
  ASSERT_NO_FATAL_FAILURE(open_stuck(second, id, {"chain"}));
  const std::size_t stops_before = daemon_->lines({"stopping workspace", id.to_string()}).size();
  second.keeper.signal(SIGKILL);
  ASSERT_TRUE(eventually([&] {
    return daemon_->lines({"stopping workspace", id.to_string()}).size() > stops_before;
  }, 60s)) << daemon_->output();
  send_control(*relay_, proto::CloseWorkspace{id});
  // The close and the teardown it waited for end together: their records come in either order.
  const auto recorded = outcomes(id, 5);
  ASSERT_EQ(recorded.size(), 5u) << daemon_->output();
  EXPECT_THAT(std::vector(recorded.begin(), recorded.begin() + 3), ElementsAre("open ok", "exited failed", "open ok"));
  EXPECT_THAT(std::vector(recorded.begin() + 3, recorded.end()), UnorderedElementsAre("exited failed", "close failed"))
      << daemon_->output();
  std::size_t naming = 0;
  for (const auto& record : teardown_records(id)) {
    if (record.find(std::to_string(first.sleep)) != std::string::npos) ++naming;
  }
  EXPECT_EQ(naming, 2u) << "each exit record names what still runs:\n"
                        << fmt::format("{}", fmt::join(teardown_records(id), "\n"));
  EXPECT_TRUE(daemon_->line({"ERROR", "failed to close workspace", id.to_string(), std::to_string(first.sleep)}, 5s))
      << "the close did not name what still runs:\n" << daemon_->output();
  EXPECT_THAT(carrying_token(first.token), ElementsAre(first.sleep));
  EXPECT_THAT(carrying_token(second.token), IsEmpty());
  freezer_.thaw();
  EXPECT_TRUE(eventually([&] { return carrying_token(first.token).empty(); }, 30s)) << "the thawed sleep did not end";
  send_control(*relay_, proto::CloseWorkspace{id});
  EXPECT_THAT(outcomes(id, 6), Contains("close ok")) << daemon_->output();
}

// A process no look can read is answered for only by a teardown whose instance it could descend from: another
// workspace's close and exit scan, of an instance younger than it, pass it over and end well; the teardown of the
// workspace it came from names it as unread, never as one that still runs after SIGKILL, and never signals it.
TEST_F(StuckE2e, AProcessNoLookCanReadIsAnsweredForOnlyByItsOwnWorkspace) {
  START_STUCK_OR_SKIP(false);
  StuckInstance y;
  ASSERT_NO_FATAL_FAILURE(open_stuck(y, Uuid::random_v4(), {"unread"}));
  const fs::path unread_file = pids_ / (y.id.to_string() + ".unread_pid");
  ASSERT_TRUE(eventually([&] { return fs::exists(unread_file); }, 60s)) << daemon_->output();
  const pid_t unread = pids_in(unread_file).at(0);
  testing::StartedProcesses started;
  started.hold(unread);
  y.keeper.signal(SIGKILL);
  EXPECT_THAT(outcomes(y.id, 2), ElementsAre("open ok", "exited failed")) << daemon_->output();
  const auto y_records = teardown_records(y.id);
  ASSERT_EQ(y_records.size(), 1u);
  EXPECT_THAT(y_records[0], HasSubstr("could not be read")) << daemon_->output();
  EXPECT_THAT(y_records[0], HasSubstr(std::to_string(unread)));
  EXPECT_THAT(y_records[0], Not(HasSubstr("after SIGKILL")));

  StuckInstance x;
  ASSERT_NO_FATAL_FAILURE(open_stuck(x, Uuid::random_v4()));
  x.keeper.signal(SIGKILL);
  ASSERT_TRUE(daemon_->line({"stopping workspace", x.id.to_string()}, 60s)) << daemon_->output();
  send_control(*relay_, proto::CloseWorkspace{x.id});
  // The close answers with the exit scan's teardown it found under way: their records come in either order.
  EXPECT_THAT(outcomes(x.id, 3), UnorderedElementsAre("open ok", "exited failed", "close ok")) << daemon_->output();
  for (const auto& record : teardown_records(x.id)) {
    EXPECT_THAT(record, Not(HasSubstr(std::to_string(unread)))) << "blamed on a workspace it is not of";
  }
  EXPECT_THAT(carrying_token(x.token), IsEmpty());
  EXPECT_TRUE(alive(unread)) << "a process no teardown could read was signalled";
}

// The daemon's stop with three workspaces that each left a process that cannot end (their keepers killed, the exit
// scan's teardowns failed): the stop's teardowns run side by side, each begun before any has failed, and each
// failure is reported.
TEST_F(StuckE2e, TheStopEndsStuckWorkspacesSideBySide) {
  START_STUCK_OR_SKIP(true);
  std::vector<StuckInstance> stuck(3);
  for (auto& w : stuck) ASSERT_NO_FATAL_FAILURE(open_frozen(w, Uuid::random_v4()));
  for (auto& w : stuck) w.keeper.signal(SIGKILL);
  for (auto& w : stuck) EXPECT_THAT(outcomes(w.id, 2), ElementsAre("open ok", "exited failed")) << daemon_->output();
  const std::size_t before_stop = daemon_->output().size();
  auto status = daemon_->stop(SIGTERM, 180s);
  ASSERT_TRUE(status) << "the daemon did not stop on SIGTERM:\n" << daemon_->output();
  const auto all = daemon_->output();
  const auto first_failure = all.find("could not stop a workspace process while the daemon stops", before_stop);
  ASSERT_NE(first_failure, std::string::npos) << all;
  for (const auto& w : stuck) {
    SCOPED_TRACE(w.id.to_string());
    const auto begun = all.find("stopping workspace workspace=\"" + w.id.to_string(), before_stop);
    ASSERT_NE(begun, std::string::npos) << all;
    EXPECT_LT(begun, first_failure) << "a teardown began only after another had failed:\n" << all;
    EXPECT_TRUE(daemon_->line({"daemon.shutdown_close_failed", w.id.to_string(), std::to_string(w.sleep)}, 1s)) << all;
    EXPECT_THAT(carrying_token(w.token), ElementsAre(w.sleep));
    EXPECT_FALSE(alive(w.keeper.pid()));
  }
  freezer_.thaw();
  for (const auto& w : stuck) {
    EXPECT_TRUE(eventually([&] { return carrying_token(w.token).empty(); }, 30s)) << "a thawed sleep did not end";
  }
}

// The exit scan's teardowns run side by side: with three stuck workspaces ahead of it in the scan's order (each
// teardown held for its whole limit by a frozen process), an ordinary workspace whose keeper was killed is taken
// down and recorded before any of theirs is.
TEST_F(StuckE2e, AnExitIsRecordedWithoutWaitingBehindStuckTeardowns) {
  START_STUCK_OR_SKIP(true);
  // The scan goes through the workspaces in the order of their ids: the ordinary one comes last.
  std::vector<Uuid> ids(4);
  for (auto& id : ids) id = Uuid::random_v4();
  std::sort(ids.begin(), ids.end());
  std::vector<StuckInstance> stuck(3);
  for (std::size_t i = 0; i < stuck.size(); ++i) ASSERT_NO_FATAL_FAILURE(open_frozen(stuck[i], ids[i]));
  StuckInstance ordinary;
  ASSERT_NO_FATAL_FAILURE(open_stuck(ordinary, ids[3]));
  // The ordinary one first: should a scan come between the kills, it is still not behind the stuck ones.
  ordinary.keeper.signal(SIGKILL);
  for (auto& w : stuck) w.keeper.signal(SIGKILL);
  for (auto& w : stuck) EXPECT_THAT(outcomes(w.id, 2), ElementsAre("open ok", "exited failed")) << daemon_->output();
  EXPECT_THAT(outcomes(ordinary.id, 2), ElementsAre("open ok", "exited failed")) << daemon_->output();
  EXPECT_THAT(carrying_token(ordinary.token), IsEmpty());
  // The order of the records: the ordinary workspace's exit first.
  std::vector<std::string> exits;
  for (const auto& line : audit_lines(data_ / "audit.jsonl")) {
    if (line.find(R"("action":"workspace.exited")") == std::string::npos) continue;
    for (const auto& id : ids) {
      if (line.find(id.to_string()) != std::string::npos) exits.push_back(id.to_string());
    }
  }
  ASSERT_EQ(exits.size(), 4u);
  EXPECT_EQ(exits.front(), ordinary.id.to_string()) << "the exit was recorded behind stuck teardowns:\n"
                                                    << daemon_->output();
  freezer_.thaw();
  for (const auto& w : stuck) {
    EXPECT_TRUE(eventually([&] { return carrying_token(w.token).empty(); }, 30s)) << "a thawed sleep did not end";
  }
}

// The daemon's stop during the exit scan's stuck teardown begins its own teardowns at once, beside that one: the
// stop's teardown of a live workspace begins before the scan's has failed. The scan's teardown is still recorded.
TEST_F(StuckE2e, TheStopBeginsBesideTheExitScansStuckTeardown) {
  START_STUCK_OR_SKIP(true);
  StuckInstance stuck, live;
  ASSERT_NO_FATAL_FAILURE(open_frozen(stuck, Uuid::random_v4()));
  ASSERT_NO_FATAL_FAILURE(open_stuck(live, Uuid::random_v4()));
  stuck.keeper.signal(SIGKILL);
  ASSERT_TRUE(daemon_->line({"stopping workspace", stuck.id.to_string()}, 60s)) << daemon_->output();
  const std::size_t before_stop = daemon_->output().size();
  auto status = daemon_->stop(SIGTERM, 180s);
  ASSERT_TRUE(status) << "the daemon did not stop on SIGTERM:\n" << daemon_->output();
  EXPECT_EQ(*status, (process::ExitStatus{0, 0})) << daemon_->output();
  const auto all = daemon_->output();
  const auto scan_failed = all.find("could not end what a workspace's killed keeper left", before_stop);
  ASSERT_NE(scan_failed, std::string::npos) << all;
  const auto live_begun = all.find("stopping workspace workspace=\"" + live.id.to_string(), before_stop);
  ASSERT_NE(live_begun, std::string::npos) << all;
  EXPECT_LT(live_begun, scan_failed) << "the stop waited for the exit scan's teardown before its own:\n" << all;
  EXPECT_THAT(audit_outcomes(data_ / "audit.jsonl", stuck.id), ElementsAre("open ok", "exited failed")) << all;
  EXPECT_THAT(carrying_token(live.token), IsEmpty()) << "the live workspace outlived the daemon";
  EXPECT_THAT(carrying_token(stuck.token), ElementsAre(stuck.sleep));
  freezer_.thaw();
  EXPECT_TRUE(eventually([&] { return carrying_token(stuck.token).empty(); }, 30s)) << "the thawed sleep did not end";
}

// A daemon that exited while something it left behind holds its output open: the test reads what it wrote, and
// neither the wait for its exit nor its handle's end waits for what it left.
TEST(DaemonHarness, WhatADaemonLeftHoldingItsOutputDoesNotHoldTheTest) {
  testing::TempDir dir;
  const fs::path pid_file = dir.path() / "left";
  std::optional<testing::Daemon> daemon;
  daemon.emplace(std::vector<std::string>{"/bin/sh", "-c",
                                          "sleep 600 & echo $! > " + pid_file.native() + "; echo started; exit 3"});
  auto status = daemon->wait_exit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (process::ExitStatus{3, 0}));
  EXPECT_TRUE(daemon->line({"started"}, 1s)) << daemon->output();
  const auto left = pids_in(pid_file);
  ASSERT_EQ(left.size(), 1u);
  testing::StartedProcesses started;
  started.hold(left[0]);
  auto ended = std::async(std::launch::async, [&] { daemon.reset(); });
  const bool done = ended.wait_for(60s) == std::future_status::ready;
  started.kill_all();  // lets a reader that waits for the end of the output go, should it
  ended.wait();
  EXPECT_TRUE(done) << "the handle waited for what the daemon left holding its output";
}

// A program run past its limit is killed, and what it left holding its output does not hold the test: the call
// returns once the program is gone and its pipes hold nothing more, with what the program printed before.
TEST(DaemonHarness, AProgramRunPastItsLimitIsKilledAndWhatItLeftDoesNotHoldTheTest) {
  testing::TempDir dir;
  const fs::path pid_file = dir.path() / "left";
  auto run = std::async(std::launch::async, [&] {
    return testing::run_capture(
        {"/bin/sh", "-c", "sleep 600 & echo $! > " + pid_file.native() + "; echo started; exec sleep 600"}, {}, 10s);
  });
  const bool done = run.wait_for(60s) == std::future_status::ready;
  // The leftover is known once the program said it started it; held by pidfd and killed, should the call still
  // wait for it.
  ASSERT_TRUE(eventually([&] { return !pids_in(pid_file).empty(); }, 60s));
  testing::StartedProcesses started;
  started.hold(pids_in(pid_file)[0]);
  started.kill_all();
  const auto result = run.get();
  EXPECT_TRUE(done) << "the call waited for what the program left holding its output";
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.status, 128 + SIGKILL);
  EXPECT_EQ(result.out, "started\n");
}

// As the init of its own PID namespace (a container's entrypoint), the daemon reaps the orphans handed to it as
// they end, with no workspace and no keeper involved: 200 of them, and the shell that made them, leave no zombie.
TEST_F(RunE2e, AsTheInitOfAPidNamespaceTheDaemonReapsTheOrphansThatEnd) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  const std::vector<std::string> ns = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
  auto probe = ns;
  probe.push_back("true");
  if (::geteuid() != 0 || testing::run_capture(probe, {}).status != 0) GTEST_SKIP() << "needs root and PID namespaces";
  const fs::path go = dir_ / "go", made = dir_ / "made";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // A child the daemon inherits makes the orphans once the test writes to "go": each one is started by a
  // subshell that ends at once, so that it is handed to the namespace's init.
  const std::string maker = fmt::format(
      "(exec 3<>{0}; read _ <&3; i=0; while [ $i -lt 200 ]; do (sleep 0.01 &); i=$((i+1)); done; : > {1}) "
      "</dev/null >/dev/null 2>&1 & exec \"$@\"",
      go.native(), made.native());
  auto argv = ns;
  argv.insert(argv.end(), {"/bin/sh", "-c", maker, "sh", bin, "run", "--relay-url", relay_url(), "--data-dir",
                           data_.native(), "--workspace-command", "sleep 300", "--heartbeat-secs", "1"});
  daemon_.emplace(argv, DaemonOptions{});
  ASSERT_TRUE(daemon_->line({"daemon starting"}, 120s)) << daemon_->output();
  auto inits = children_of(daemon_->pid());
  ASSERT_EQ(inits.size(), 1u);
  const pid_t daemon = inits[0];  // the namespace's init, as the host sees it
  const testing::Pidfd init(daemon);
  ASSERT_TRUE(eventually([&] { return release(go); }, 30s));
  ASSERT_TRUE(eventually([&] { return fs::exists(made); }, 60s)) << daemon_->output();
  // Every orphan has been handed over by now (each subshell ended before the next began); none, and not the
  // shell that made them, is left among the daemon's children, as a zombie or otherwise.
  std::vector<std::string> left;
  EXPECT_TRUE(eventually([&] {
    left.clear();
    for (pid_t child : children_of(daemon)) {
      auto [parent, state] = parent_and_state(child);
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (state == 'Z' || name == "sleep" || name == "sh") left.push_back(fmt::format("{} {} {}", child, name, state));
    }
    return left.empty();
  }, 30s)) << "left unreaped: " << fmt::format("{}", fmt::join(left, ", ")) << "\n" << daemon_->output();
  // (SIGTERM to the init itself: unshare, its parent, does not pass it on; held while it surely runs)
  ASSERT_TRUE(init.signal(SIGTERM));
  auto status = daemon_->wait_exit(60s);
  ASSERT_TRUE(status) << "the daemon did not stop on SIGTERM:\n" << daemon_->output();
  EXPECT_EQ(*status, (process::ExitStatus{0, 0})) << daemon_->output();
}

// Without a workspace command every open is refused as not configured, reported in the next heartbeat and
// audited; --heartbeat-secs 0 runs at the 1 s floor with a warning; pings are ignored, and a close of an
// unknown workspace changes nothing but is audited as every close is.
TEST_F(RunE2e, WithoutACommandOpensAreRefusedAndReported) {
  START_OR_SKIP({"--heartbeat-secs", "0"});

  next_heartbeat(*relay_);
  EXPECT_TRUE(daemon_->line({"WARN", "heartbeat cadence below the floor; clamping up", "configured_secs=0",
                             "floor_secs=1"},
                            5s))
      << daemon_->output();
  for (int i = 0; i < 3; ++i) next_heartbeat(*relay_, 10s);

  send_control(*relay_, proto::Ping{-5});
  const Uuid unknown = Uuid::random_v4();
  send_control(*relay_, proto::CloseWorkspace{unknown});
  EXPECT_TRUE(daemon_->line({"DEBUG", "ignoring an inbound control message", "op=\"ping\""}, 10s)) << daemon_->output();
  EXPECT_TRUE(eventually([&] { return audit_lines(data_ / "audit.jsonl").size() >= 2; }));

  drop_heartbeats(*relay_);
  Uuid ws = Uuid::random_v4();
  open_workspace(*relay_, ws);
  EXPECT_EQ(opened_reply(*relay_, ws),
            fmt::format(R"({{"op":"workspace_opened","workspace":"{}","ok":false,)"
                        R"("reason":"daemon has no workspace command configured","code":"not_configured"}})",
                        ws));
  EXPECT_TRUE(daemon_->line({"ERROR", "failed to open workspace", ws.to_string(), "NotConfigured"}, 1s))
      << daemon_->output();

  // The failure travels in the first heartbeat that carries reports, once.
  Beat carrying = heartbeat_where(*relay_, [](const Beat& b) { return !b.hb.reports.empty(); });
  ASSERT_EQ(carrying.hb.reports.size(), 1u) << carrying.text;
  // (the report's fields are the report layer's unit tests' business; here: the right one reached the relay)
  const proto::RuntimeReport& report = carrying.hb.reports[0];
  EXPECT_EQ(report.name, "daemon.workspace_open_failed");
  EXPECT_EQ(report.identifiers.value_or(proto::RuntimeReportIdentifiers{}).workspace_id, ws.to_string());
  EXPECT_THAT(carrying.keys, ElementsAre("op", "daemon", "org", "status", "tier", "version", "ts", "metrics",
                                         "reports", "running_workspace_ids"));
  EXPECT_TRUE(next_heartbeat(*relay_, 10s).hb.reports.empty()) << "a report was sent twice";

  EXPECT_TRUE(eventually([&] { return audit_lines(data_ / "audit.jsonl").size() >= 3; }));
  EXPECT_THAT(audit_shapes(data_ / "audit.jsonl"),
              ElementsAre(fmt::format(R"({{"ts":T,"action":"tunnel.auth","workspace":null,"ok":true,"detail":{{"org":"{}"}}}})",
                                      relay_org),
                          fmt::format(R"({{"ts":T,"action":"workspace.close","workspace":"{}","ok":true,"detail":{{}}}})",
                                      unknown),
                          fmt::format(R"({{"ts":T,"action":"workspace.open","workspace":"{}","ok":false,"detail":{{"image":null}}}})",
                                      ws)));

  // A stop with no workspace: only the two stop lines.
  stop_cleanly();
  EXPECT_FALSE(daemon_->line({"could not stop a workspace"}, 0ms));
}

// Error events pile up between heartbeats; each heartbeat carries at most the 50 oldest. Heartbeats are one an
// hour here, so the only ones are the initial heartbeats of connections the relay closes one after another.
TEST_F(RunE2e, PendingReportsGoOutFiftyAtATime) {
  START_OR_SKIP({"--heartbeat-secs", "3600"});
  EXPECT_TRUE(next_heartbeat(*relay_).hb.reports.empty());

  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) {  // one at a time, so that the open limit never refuses one
    Uuid ws = Uuid::random_v4();
    open_workspace(*relay_, ws);
    EXPECT_THAT(opened_reply(*relay_, ws), HasSubstr(R"("code":"not_configured")"));
    ids.push_back(ws.to_string());
  }

  std::vector<std::string> carried;
  std::vector<std::size_t> sizes;
  for (int session = 2; session <= 5; ++session) {
    relay_->command("close-session");
    relay_->expect(fmt::format("session {}", session), 30s);
    Beat b = next_heartbeat(*relay_, 30s);
    sizes.push_back(b.hb.reports.size());
    for (const auto& r : b.hb.reports) {
      EXPECT_EQ(r.name, "daemon.workspace_open_failed");
      carried.push_back(r.identifiers.value_or(proto::RuntimeReportIdentifiers{}).workspace_id.value_or(""));
    }
  }
  EXPECT_THAT(sizes, ElementsAre(50u, 50u, 20u, 0u)) << daemon_->output();
  EXPECT_EQ(carried, ids) << "reports went out out of order, or twice, or not at all";
  EXPECT_TRUE(daemon_->line({"WARN", "tunnel closed by the relay; reconnecting"}, 1s)) << daemon_->output();
  stop_cleanly();
}

// Nine opens while eight are in flight: the ninth is refused at once. The eight are held in flight by the
// audit log: "audit.jsonl" is made a FIFO whose buffer the test fills, so each open task blocks on its audit
// write (with its permit) until the test drains it; then every record reaches the reader, none reported lost.
TEST_F(RunE2e, TheNinthConcurrentOpenIsRefused) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  AuditFifo fifo(data_ / "audit.jsonl");
  const int reader = fifo.reader;
  std::string drained;
  std::mutex drained_mutex;
  auto drain_now = [&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) {
      std::lock_guard lock(drained_mutex);
      drained.append(buf, static_cast<std::size_t>(n));
    }
  };
  std::atomic<bool> draining = false, done = false;
  std::thread drainer([&] {
    while (!done) {
      if (draining) drain_now();
      std::this_thread::sleep_for(10ms);
    }
    drain_now();
  });
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    done = true;
    drainer.join();
  }};

  auto args = workspace_args(free_port_range(10));
  args.insert(args.end(), {"--heartbeat-secs", "1"});
  START_OR_SKIP(args);
  next_heartbeat(*relay_);
  drain_now();  // the tunnel.auth line

  fifo.fill();  // every audit write now blocks

  std::vector<Uuid> ids;
  for (int i = 0; i < 9; ++i) {
    ids.push_back(Uuid::random_v4());
    open_workspace(*relay_, ids.back());
  }
  EXPECT_EQ(opened_reply(*relay_, ids[8]),
            fmt::format(R"({{"op":"workspace_opened","workspace":"{}","ok":false,)"
                        R"("reason":"daemon is at its open concurrency limit","code":"concurrency_limit"}})",
                        ids[8]));
  EXPECT_TRUE(daemon_->line({"WARN", "at the open concurrency limit; refusing this open", ids[8].to_string()}, 1s));
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(relay_->seen(reply_prefix(ids[i]))) << "open " << i << " was not in flight";

  draining = true;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(opened_reply(*relay_, ids[i]), ok_reply(ids[i]));
  heartbeat_where(*relay_, [&](const Beat& b) {
    return std::all_of(ids.begin(), ids.begin() + 8, [&](const Uuid& id) { return b.lists(id); });
  });
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(workspace_pids(ids[i])) << daemon_->output();

  stop_cleanly();
  for (const auto& [pid, helper] : all_workspace_pids()) {
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(alive(helper));
  }
  done = true;
  std::vector<std::string> opens;
  {
    std::lock_guard lock(drained_mutex);
    std::istringstream in(drained);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) opens.push_back(audit_shape(l));
    }
  }
  ASSERT_FALSE(opens.empty());
  EXPECT_THAT(opens[0], HasSubstr(R"("action":"tunnel.auth")"));
  opens.erase(opens.begin());
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) {
    want.push_back(fmt::format(R"({{"ts":T,"action":"workspace.open","workspace":"{}","ok":true,"detail":{{"image":null}}}})",
                               ids[i]));
  }
  std::sort(opens.begin(), opens.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(opens, want) << "the refused open must not be audited";
  // Every record reached the FIFO's reader: none is reported lost (a FIFO has nothing to flush).
  EXPECT_TRUE(daemon_->lines({"failed to write an audit record"}).empty()) << daemon_->output();
}

// Ten thousand closes of ids the daemon does not hold, sent back to back: every one is audited, and the
// records go out through one writer, so the daemon's threads stay few while they are written (a thread of the
// blocking pool for each record would take it towards the pool's cap of 512).
TEST_F(RunE2e, ABurstOfClosesIsAuditedWithoutAThreadPerRecord) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  START_OR_SKIP({}, {{"WARDEND_WORKER_THREADS", "2"}});
  next_heartbeat(*relay_);
  const pid_t pid = daemon_->pid();
  std::atomic<bool> sampling = true;
  std::atomic<std::uint64_t> peak = 0;
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max<std::uint64_t>(peak, proc_status_number(pid, "Threads"));
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Joined {
    std::atomic<bool>& sampling;
    std::thread& sampler;
    ~Joined() {
      sampling = false;
      sampler.join();
    }
  } joined{sampling, sampler};

  constexpr std::size_t closes = 10000;
  std::set<std::string> ids;
  while (ids.size() < closes) {
    Uuid id = Uuid::random_v4();
    if (ids.insert(id.to_string()).second) send_control(*relay_, proto::CloseWorkspace{id});
  }
  const std::string prefix = R"("action":"workspace.close","workspace":")";
  auto audited_closes = [&] {
    std::set<std::string> seen;
    for (const auto& line : audit_lines(data_ / "audit.jsonl")) {
      auto at = line.find(prefix);
      if (at == std::string::npos) continue;
      auto id = line.substr(at + prefix.size(), 36);
      if (ids.contains(id)) seen.insert(id);
    }
    return seen.size();
  };
  EXPECT_TRUE(eventually([&] { return audited_closes() == closes; }, 300s)) << audited_closes() << " audited";
  sampling = false;
  std::printf("figure peak_threads %llu, rss after %llu KiB\n", static_cast<unsigned long long>(peak.load()),
              static_cast<unsigned long long>(proc_status_number(pid, "VmRSS")));
  // The runtime's two workers, the main thread, the relay lane and the blocking work of the daemon's own (a
  // heartbeat's disk figures, the audit writer), with room to spare.
  EXPECT_LE(peak.load(), 24u) << "the records took a thread each";
  stop_cleanly();
}

// The relay goes away: the daemon says so, retries with a doubling back-off, comes back when a relay listens on
// the same port again, and stops at once on SIGTERM while it waits between attempts.
TEST_F(RunE2e, ReconnectsWhenTheRelayReturnsAndStopsDuringTheBackOff) {
  START_OR_SKIP({"--heartbeat-secs", "1"});
  next_heartbeat(*relay_);
  std::string address = relay_->address();

  relay_.reset();  // killed
  std::string closed = session_end(0);
  ASSERT_FALSE(closed.empty()) << daemon_->output();
  auto failures = daemon_->lines({"ERROR", "tunnel failed; reconnecting", "failed to connect to the relay at"}, 3, 30s);
  ASSERT_GE(failures.size(), 3u) << daemon_->output();
  EXPECT_THAT(failures[0], HasSubstr("report_name=\"daemon.tunnel_failed\""));
  // The waits between attempts are at least 500 ms, 1 s and 2 s (each plus up to 499 ms of jitter).
  std::vector<double> gaps = {log_time(failures[0]) - log_time(closed), log_time(failures[1]) - log_time(failures[0]),
                              log_time(failures[2]) - log_time(failures[1])};
  RecordProperty("reconnect_gaps", fmt::format("{:.3f} {:.3f} {:.3f}", gaps[0], gaps[1], gaps[2]));
  EXPECT_GE(gaps[0], 0.5);
  EXPECT_GE(gaps[1], 1.0);
  EXPECT_GE(gaps[2], 2.0);

  relay_.emplace(std::vector<std::string>{"-addr", address, "-org", relay_org});
  relay_->expect("session ", 60s);
  next_heartbeat(*relay_);
  // (the daemon's output is read on a thread of its own: its line may trail the heartbeat the relay saw)
  EXPECT_EQ(daemon_->lines({"INFO", "tunnel up"}, 2, 30s).size(), 2u);
  EXPECT_TRUE(eventually([&] { return audit_lines(data_ / "audit.jsonl").size() >= 2; }));
  auto auth = fmt::format(R"({{"ts":T,"action":"tunnel.auth","workspace":null,"ok":true,"detail":{{"org":"{}"}}}})",
                          relay_org);
  EXPECT_THAT(audit_shapes(data_ / "audit.jsonl"), ElementsAre(auth, auth));

  // Gone again; SIGTERM lands in the back-off wait that follows the end of the session.
  std::size_t ends = session_ends().size();
  relay_.reset();
  ASSERT_FALSE(session_end(ends).empty()) << daemon_->output();
  stop_cleanly();
}

// An audit log that has reached 64 MiB is rotated before the next record: the record starts a new file.
TEST_F(RunE2e, AFullAuditLogRotatesBeforeTheNextRecord) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  fs::path audit = data_ / "audit.jsonl";
  { std::ofstream(audit) << "old\n"; }
  fs::resize_file(audit, 67108863);
  { std::ofstream(audit, std::ios::app) << "\n"; }  // a log that ends a line: nothing of it is cut at the start
  { std::ofstream(data_ / "audit.jsonl.1") << "older\n"; }
  START_OR_SKIP({"--heartbeat-secs", "1"});
  next_heartbeat(*relay_);
  EXPECT_TRUE(eventually([&] { return fs::file_size(audit) < 67108864u && !audit_lines(audit).empty(); }));
  EXPECT_EQ(fs::file_size(data_ / "audit.jsonl.1"), 67108864u);
  EXPECT_THAT(audit_shapes(audit),
              ElementsAre(fmt::format(R"({{"ts":T,"action":"tunnel.auth","workspace":null,"ok":true,"detail":{{"org":"{}"}}}})",
                                      relay_org)));
  stop_cleanly();
}

// A run killed while it appended a large record (a 4 MiB open request) left part of that record at the log's
// end: the next run cuts it off before its first record, so that every line parses and none is lost with it.
TEST_F(RunE2e, AnAuditLogEndingInsideARecordIsCutToItsLastWholeLineAtTheStart) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  fs::path audit = data_ / "audit.jsonl";
  const std::string whole = R"({"ts":1,"action":"workspace.close","workspace":null,"ok":true,"detail":{}})";
  const std::string torn = R"({"ts":2,"action":"workspace.open","workspace":null,"ok":true,"detail":{"env":")" +
                           std::string(4 << 20, 'x');
  { std::ofstream(audit, std::ios::binary) << whole << '\n' << torn; }
  START_OR_SKIP({"--heartbeat-secs", "1"});
  next_heartbeat(*relay_);
  EXPECT_TRUE(eventually([&] { return audit_lines(audit).size() >= 2; }));
  EXPECT_THAT(audit_shapes(audit),
              ElementsAre(R"({"ts":T,"action":"workspace.close","workspace":null,"ok":true,"detail":{}})",
                          fmt::format(R"({{"ts":T,"action":"tunnel.auth","workspace":null,"ok":true,"detail":{{"org":"{}"}}}})",
                                      relay_org)));
  EXPECT_TRUE(daemon_->line({"WARN", "wardend::audit", "the audit log ended inside a record",
                             "bytes=" + std::to_string(torn.size())}))
      << daemon_->output();
  stop_cleanly();
}

// A second SIGTERM while the first one's stop is still under way is not acted on, and a blocking job that never
// returns (a start-up probe stuck for good: here "unshare --user true", the user-namespace probe) does not keep
// the daemon alive: the stop ends the start-up where it is, with status 0, nothing served and no socket file;
// the probe and what it started end with the daemon.
TEST_F(RunE2e, ASecondSignalAndAHungStartUpStepDoNotSpoilTheStop) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  const fs::path tools = dir_ / "hung-tools", probing = dir_ / "probing", release = dir_ / "release";
  fs::create_directories(tools);
  const fs::path leftover = dir_ / "leftover";
  // The stand-in leaves a child of its own running, as a wrapper might.
  std::ofstream(tools / "unshare") << fmt::format(
      "#!/bin/sh\nsleep 300 &\necho \"$$ $!\" > {0}.tmp; mv {0}.tmp {0}\n: > {1}\n"
      "while [ ! -e {2} ]; do sleep 0.05; done\nexit 1\n",
      leftover.native(), probing.native(), release.native());
  fs::permissions(tools / "unshare", fs::perms::owner_all);
  // The stand-in ends once the test is done with the daemon (it holds the daemon's output too), and its child
  // with it if the daemon left it running.
  // The child is known by the PATH it inherited, which names this test's folder: its pid may name another
  // process by then.
  struct Release {
    fs::path file, leftover, tools;
    ~Release() {
      std::ofstream(file).put('x');
      pid_t wrapper = 0, child = 0;
      std::ifstream(leftover) >> wrapper >> child;
      if (child <= 0) return;
      testing::StartedProcesses left;
      left.hold_if(child, [&](pid_t p) { return testing::carries(p, "PATH=" + tools.native() + ":/usr/bin:/bin"); });
    }
  } released{release, leftover, tools};
  daemon_.emplace(std::vector<std::string>{bin, "run", "--relay-url", relay_url(), "--data-dir", data_.native(),
                                           "--userns"},
                  DaemonOptions{.env = {{"PATH", tools.native() + ":/usr/bin:/bin"}}});
  ASSERT_TRUE(eventually([&] { return fs::exists(probing); }, 30s)) << daemon_->output();

  ::kill(daemon_->pid(), SIGTERM);
  ASSERT_TRUE(daemon_->line({"stop requested during start-up; exiting before serving anything"}, 30s))
      << daemon_->output();
  auto status = daemon_->stop(SIGTERM, 90s);
  ASSERT_TRUE(status) << "the daemon did not exit:\n" << daemon_->output();
  EXPECT_EQ(*status, (process::ExitStatus{0, 0})) << daemon_->output();
  EXPECT_TRUE(daemon_->line({"WARN", "blocking work still running at exit; abandoning it"}, 1s)) << daemon_->output();
  EXPECT_FALSE(daemon_->line({"daemon starting"}, 1s)) << daemon_->output();
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "wardend.sock")));
  // The probe, and what it started, end with the daemon.
  pid_t wrapper = 0, child = 0;
  std::ifstream(leftover) >> wrapper >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(eventually([&] { return !alive(wrapper) && !alive(child); })) << "the probe outlived the daemon";
}

// A second SIGTERM while the first one's stop is still under way is not acted on, and a blocking job that never
// returns (an audit append into a FIFO nobody reads) does not keep the daemon alive: the stop ends with status
// 0, no workspace process and no socket file.
TEST_F(RunE2e, ASecondSignalAndAHungAuditWriteDoNotSpoilTheStop) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  AuditFifo fifo(data_ / "audit.jsonl");
  START_OR_SKIP(workspace_args(free_port_range(2)));
  next_heartbeat(*relay_);
  fifo.fill();  // and never read again: every audit write blocks for good
  Uuid ws = Uuid::random_v4();
  open_workspace(*relay_, ws);
  auto pids = workspace_pids(ws);
  ASSERT_TRUE(pids) << daemon_->output();
  ASSERT_FALSE(relay_->seen(reply_prefix(ws))) << "the open was not held in its audit write";

  ::kill(daemon_->pid(), SIGTERM);
  ASSERT_TRUE(daemon_->line({"stop requested; closing every workspace before exiting"}, 10s)) << daemon_->output();
  std::this_thread::sleep_for(2s);
  auto status = daemon_->stop(SIGTERM, 90s);
  ASSERT_TRUE(status) << "the daemon did not exit:\n" << daemon_->output();
  EXPECT_EQ(*status, (process::ExitStatus{0, 0})) << daemon_->output();
  EXPECT_TRUE(daemon_->line({"INFO", "every workspace closed; the daemon is stopping"}, 1s)) << daemon_->output();
  EXPECT_TRUE(daemon_->line({"WARN", "blocking work still running at exit; abandoning it"}, 1s)) << daemon_->output();
  EXPECT_FALSE(alive(pids->first));
  EXPECT_FALSE(alive(pids->second));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "wardend.sock")));
}

// Whether the process catches `sig` by now (its handler is in place), from /proc/<pid>/status.
bool catches(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

// How many threads the process has by now (0 once it is gone), from /proc/<pid>/status.
int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

// The first child of `pid` (its launcher's child: the daemon, once unshare has forked), or nothing yet.
std::optional<pid_t> first_child(pid_t pid) {
  std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", pid));
  pid_t child = 0;
  if (children >> child && child > 0) return child;
  return std::nullopt;
}

// A stop signal is never lost, wherever in the start-up it lands: sent the moment the daemon's first threads
// start (well before its handler is in place), the moment its handler is in place, or the moment each start-up
// line appears (the signal then lands in the step that follows, or between two steps), round after round, every
// daemon logs a stop line and exits 0 by itself. Also as the init of a PID namespace of its own, to which the
// kernel does not deliver a signal it neither handles nor blocks. A hangup is a stop like the others.
TEST_F(RunE2e, AStopSignalLandingAnywhereInTheStartUpIsNeverLost) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  enum class When { threads, caught, line };
  struct Moment {
    const char* name;
    When when;
    const char* line;
    bool pid_namespace;  // the daemon is the init of a PID namespace of its own
    int rounds;
    int signal = SIGTERM;
  };
  const Moment moments[] = {
      {"once its threads start", When::threads, nullptr, false, 12},
      {"as the init of a PID namespace, once its threads start", When::threads, nullptr, true, 60},
      {"as soon as SIGTERM is caught", When::caught, nullptr, false, 12},
      {"at the tier's choice", When::line, "running workspaces as BARE PROCESSES", false, 12},
      {"at \"daemon starting\"", When::line, "daemon starting", false, 12},
      {"once the local socket serves", When::line, "serving the data plane on the local socket", false, 12},
      {"once the tunnel is up", When::line, "tunnel up", false, 12},
      {"SIGHUP, once its threads start", When::threads, nullptr, false, 12, SIGHUP},
      {"SIGHUP, as the init of a PID namespace, once its threads start", When::threads, nullptr, true, 12, SIGHUP},
      {"SIGHUP, as soon as it is caught", When::caught, nullptr, false, 12, SIGHUP},
      {"SIGHUP, once the tunnel is up", When::line, "tunnel up", false, 12, SIGHUP},
  };
  const std::vector<std::string> argv{bin, "run", "--relay-url", relay_url(), "--data-dir", data_.native()};
  for (const auto& moment : moments) {
    std::vector<std::string> launched = argv;
    if (moment.pid_namespace) {
      auto ns = pid_namespace_argv();
      if (!ns) continue;
      launched.insert(launched.begin(), ns->begin(), ns->end());
    }
    for (int round = 0; round < moment.rounds; ++round) {
      SCOPED_TRACE(::testing::Message() << moment.name << ", round " << round);
      daemon_.emplace(launched);
      pid_t daemon = daemon_->pid();
      // Looked for without a pause: the first threads start a moment before the handler is in.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      auto looking = [&] { return std::chrono::steady_clock::now() < deadline && !daemon_->exited(); };
      if (moment.pid_namespace) {
        std::optional<pid_t> init;
        while (!(init = first_child(daemon_->pid())) && looking()) {
        }
        ASSERT_TRUE(init) << "unshare started nothing\n" << daemon_->output();
        daemon = *init;
      }
      const testing::Pidfd target(daemon);  // held while it surely runs: unshare reaps it only once it ends
      if (moment.when == When::threads) {
        while (threads_of(daemon) < 2 && looking()) {
        }
        ASSERT_GE(threads_of(daemon), 2) << daemon_->output();
      } else if (moment.when == When::caught) {
        ASSERT_TRUE(eventually([&] { return catches(daemon, moment.signal) || daemon_->exited(); }, 60s));
      } else {
        ASSERT_TRUE(daemon_->line({moment.line}, 60s)) << daemon_->output();
      }
      ASSERT_TRUE(target.signal(moment.signal));
      // One signal only: a lost one leaves the daemon serving, and the round fails here.
      auto status = daemon_->wait_exit(60s);
      ASSERT_TRUE(status) << "the stop signal was lost:\n" << daemon_->output();
      EXPECT_EQ(*status, (process::ExitStatus{0, 0})) << daemon_->output();
      const std::string named = fmt::format("signal=\"{}\"", moment.signal == SIGHUP ? "SIGHUP" : "SIGTERM");
      EXPECT_TRUE(daemon_->line({"INFO", "stop requested", named}, 0ms)) << daemon_->output();
      EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "wardend.sock"))) << daemon_->output();
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A hangup (the terminal or the ssh session the daemon was started from closing) stops it as SIGTERM does:
// the workspaces still running are closed, the daemon exits 0 and its socket goes.
TEST_F(RunE2e, AHangupStopsTheDaemonAsSigtermDoes) {
  START_OR_SKIP(workspace_args(free_port_range(2)));
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);
  Uuid ws = Uuid::random_v4();
  open_workspace(*relay_, ws);
  ASSERT_EQ(opened_reply(*relay_, ws), ok_reply(ws));
  auto pids = workspace_pids(ws);
  ASSERT_TRUE(pids) << daemon_->output();
  stop_cleanly(SIGHUP, "SIGHUP");
  EXPECT_FALSE(alive(pids->first));
  EXPECT_FALSE(alive(pids->second));
  relay_->expect("session-closed", 20s);
}

// A standard output nobody reads (a paused pager, a terminal on Ctrl-S, a slow journal) holds up nothing: with its
// pipe full from the start, the daemon still comes up, heartbeats, answers every open and close, and stops on
// SIGTERM, closing its workspaces. What its log would say is seen from the relay and in "audit.jsonl".
TEST_F(RunE2e, AStandardOutputNobodyReadsHoldsUpNothing) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  std::vector<std::string> argv{bin, "run", "--relay-url", relay_url(), "--data-dir", data_.native(),
                                "--heartbeat-secs", "1"};
  auto args = workspace_args(free_port_range(8));
  argv.insert(argv.end(), args.begin(), args.end());
  DaemonOptions options;
  options.stdout_held_full = true;
  daemon_.emplace(argv, options);

  relay_->expect("session 1", 60s);
  for (int i = 0; i < 3; ++i) next_heartbeat(*relay_, 20s);
  std::vector<Uuid> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(Uuid::random_v4());
  open_all(ids);
  heartbeat_where(*relay_, [&](const Beat& b) { return b.hb.metrics.running_workspaces == ids.size(); }, 60s);
  const std::vector<Uuid> closed(ids.begin(), ids.begin() + 2);
  for (const Uuid& id : closed) send_control(*relay_, proto::CloseWorkspace{id});
  heartbeat_where(*relay_, [&](const Beat& b) { return b.hb.metrics.running_workspaces == ids.size() - 2; }, 60s);
  std::vector<std::pair<pid_t, pid_t>> running;
  for (auto it = ids.begin() + 2; it != ids.end(); ++it) {
    auto pids = workspace_pids(*it);
    ASSERT_TRUE(pids) << "a workspace never served: " << it->to_string();
    running.push_back(*pids);
  }

  auto status = daemon_->stop(SIGTERM, 60s);
  ASSERT_TRUE(status) << "the daemon did not stop on SIGTERM:\n" << daemon_->output();
  EXPECT_EQ(*status, (process::ExitStatus{0, 0})) << daemon_->output();
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "wardend.sock"))) << "the socket file outlived the daemon";
  relay_->expect("session-closed", 20s);
  for (const auto& [workspace, helper] : running) {
    EXPECT_TRUE(eventually([&] { return !alive(workspace) && !alive(helper); })) << workspace;
  }
  for (const Uuid& id : ids) {
    std::vector<std::string> want{"open ok"};
    if (std::find(closed.begin(), closed.end(), id) != closed.end()) want.push_back("close ok");
    EXPECT_EQ(audit_outcomes(data_ / "audit.jsonl", id), want) << id.to_string();
  }
}

// Nothing at "audit.jsonl" that the daemon could not write to without waiting ends the start at once, before
// anything is served, with the path and what stands there: a FIFO that nothing reads must not hang the open,
// and a device, a socket or a directory is not the daemon's to write to. (A FIFO that something reads is
// written to: the tests that hold opens in their audit write use one.)
TEST_F(RunE2e, AnAuditLogThatCannotBeWrittenEndsTheStartAtOnce) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  const fs::path audit = data_ / "audit.jsonl";
  int socket_fd = -1;
  auto bind_socket = [&] {
    socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", audit.c_str());
    ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* why;
  };
  const Case cases[] = {
      {"FIFO that nothing reads", [&] { ASSERT_EQ(::mkfifo(audit.c_str(), 0600), 0); }, "it is a FIFO that nothing reads"},
      // A device node of its own needs root; a link to one is refused as a link, before what it leads to counts.
      {"character device",
       [&] {
         if (::geteuid() == 0) {
           ASSERT_EQ(::mknod(audit.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << std::strerror(errno);
         } else {
           fs::create_symlink("/dev/null", audit);
         }
       },
       ::geteuid() == 0 ? "it is a character device, not a regular file or a FIFO"
                        : "it is a symbolic link, and the audit log is never opened through one"},
      {"socket", bind_socket, "it is a socket, not a regular file or a FIFO"},
      {"directory", [&] { fs::create_directory(audit); }, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    daemon_.emplace(std::vector<std::string>{bin, "run", "--relay-url", relay_url(), "--data-dir", data_.native()});
    auto status = daemon_->wait_exit(60s);
    ASSERT_TRUE(status) << "the start hangs:\n" << daemon_->output();
    EXPECT_EQ(*status, (process::ExitStatus{1, 0})) << daemon_->output();
    EXPECT_TRUE(daemon_->line({"Error: failed to open the audit log " + audit.native()}, 0ms)) << daemon_->output();
    EXPECT_TRUE(daemon_->line({c.why}, 0ms)) << daemon_->output();
    EXPECT_FALSE(daemon_->line({"daemon starting"}, 0ms)) << daemon_->output();
    EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "wardend.sock")));
    daemon_.reset();
    if (socket_fd >= 0) ::close(std::exchange(socket_fd, -1));
    fs::remove_all(audit);
  }
}

// A password in the relay URL appears nowhere: not in the log, not in the failure report the relay receives.
TEST_F(RunE2e, TheRelayUrlPasswordIsNeverShown) {
  if (not_wired_) GTEST_SKIP() << not_wired_;
  std::string address = relay_->address();
  START_OR_SKIP({"--heartbeat-secs", "1"}, {}, "ws://user:secret@" + address);
  next_heartbeat(*relay_);
  EXPECT_TRUE(daemon_->line({"INFO", "daemon starting", "relay=\"ws://" + address + "\""}, 1s)) << daemon_->output();

  relay_.reset();
  auto failed = daemon_->lines({"ERROR", "tunnel failed; reconnecting", "failed to connect to the relay at"}, 1, 30s);
  ASSERT_FALSE(failed.empty()) << daemon_->output();
  EXPECT_THAT(failed[0], HasSubstr("failed to connect to the relay at ws://" + address));

  relay_.emplace(std::vector<std::string>{"-addr", address, "-org", relay_org});
  Beat reported = heartbeat_where(*relay_, [](const Beat& b) { return !b.hb.reports.empty(); }, 60s);
  EXPECT_THAT(reported.text, HasSubstr("daemon.tunnel_failed"));
  EXPECT_THAT(reported.text, Not(HasSubstr("secret"))) << reported.text;
  stop_cleanly();
  EXPECT_THAT(daemon_->output(), Not(HasSubstr("secret")));
}

// A relay that stops answering without closing anything (its process frozen): the keep-alive notices within
// about a minute, the daemon says why and reconnects once the relay answers again.
TEST_F(RunE2e, SlowAFrozenRelayIsNoticedByTheKeepAliveAndTheDaemonReconnects) {
  START_OR_SKIP({"--heartbeat-secs", "1"});
  next_heartbeat(*relay_);
  relay_->freeze();
  auto frozen = std::chrono::steady_clock::now();
  auto failed = daemon_->lines({"ERROR", "tunnel failed; reconnecting", "the relay stopped answering keep-alive pings"},
                               1, 120s);
  auto noticed = std::chrono::steady_clock::now() - frozen;
  relay_->thaw();
  ASSERT_FALSE(failed.empty()) << daemon_->output();
  EXPECT_THAT(failed[0], HasSubstr("report_name=\"daemon.tunnel_failed\""));
  auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count() / 1000.0;
  RecordProperty("freeze_to_reconnect_attempt_s", fmt::format("{:.1f}", seconds));
  std::cout << fmt::format("frozen relay: reconnect attempt after {:.1f} s\n", seconds);
  EXPECT_FALSE(daemon_->lines({"INFO", "tunnel up"}, 2, 60s).size() < 2) << daemon_->output();
  stop_cleanly();
}

}  // namespace
}  // namespace wardend
