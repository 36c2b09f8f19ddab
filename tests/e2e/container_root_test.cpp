// `wardend run` with the container tier: a busybox root filesystem, real runc (crun is not on the PATH), the
// workspace command `httpd` under the daemon as PID 1. Everything runs in a mount namespace of the test's own
// with a fresh /run/runc, so the daemon's sweeps see no other test's containers.
#include "e2e/container_fixture.hpp"
#include "support/exchange.hpp"
#include "support/registry.hpp"
#include "support/require.hpp"

#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace wardend {
namespace {

// Open through the relay: the container starts, HTTP over a relay stream and the local socket reaches its
// httpd, the heartbeat lists it and says "container"; a close removes container and bundle; a file written to
// /workspace outlives the container; a stop with a container running leaves nothing behind.
TEST_F(ContainerRunE2e, OpensServesAndClosesAContainerWorkspace) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  START_OR_SKIP(container_args(), container_env());
  relay_->expect("session 1", 20s);
  Beat first = next_heartbeat(*relay_);
  EXPECT_THAT(first.text, HasSubstr(R"("tier":"container")"));

  Uuid ws = Uuid::random_v4();
  auto asked = std::chrono::steady_clock::now();
  open_workspace(*relay_, ws);
  EXPECT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
  figure("open_to_opened_us", asked);
  EXPECT_TRUE(daemon_->line({"INFO", "workspace container started", ws.to_string()}, 5s)) << daemon_->output();
  EXPECT_THAT(runc_list(), Contains("tw-" + ws.to_string()));

  std::string page = fetch_when_served(*relay_, ws, "via-relay", "/index.html", "served from the container");
  EXPECT_THAT(page, HasSubstr("served from the container")) << page << daemon_->output();
  auto local = local_exchange(data_ / "wardend.sock", ws, proto::StreamChannel::Http,
                              "GET /index.html HTTP/1.0\r\nHost: workspace\r\n\r\n");
  EXPECT_THAT(local.data, HasSubstr("served from the container"));
  heartbeat_where(*relay_, [&](const Beat& b) { return b.lists(ws); });

  // Something the workspace keeps: written into /workspace from inside the container.
  auto exec = testing::run_capture({testing::host_program("runc").native(), "exec", "tw-" + ws.to_string(), "/bin/sh",
                                    "-c", "echo kept > /workspace/note"});
  EXPECT_EQ(exec.status, 0) << exec.err;

  auto closing = std::chrono::steady_clock::now();
  send_control(*relay_, proto::CloseWorkspace{ws});
  EXPECT_TRUE(eventually([&] { return runc_list().empty(); }, 30s)) << daemon_->output();
  figure("close_to_deleted_us", closing);
  EXPECT_TRUE(eventually([&] { return !fs::exists(data_ / "bundles" / ws.to_string()); }, 30s))
      << "the bundle outlived the close";
  heartbeat_where(*relay_, [&](const Beat& b) { return !b.lists(ws); });

  // Opened again: the file is still there.
  open_workspace(*relay_, ws);
  EXPECT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
  auto again = testing::run_capture(
      {testing::host_program("runc").native(), "exec", "tw-" + ws.to_string(), "/bin/cat", "/workspace/note"});
  EXPECT_EQ(again.out, "kept\n") << again.err;

  // A stop with the container running: closed, nothing left.
  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
  EXPECT_FALSE(fs::exists(data_ / "bundles" / ws.to_string()));
}

// Opens and closes of one workspace sent back to back, after a first open has been answered or not: once every
// open is answered, the workspace runs exactly when the last request was an open (listed in the heartbeat and
// serving, or gone from the runtime and the heartbeat), whichever of the daemon's tasks got to it first. The
// audit log tells what was asked: each request gets its record (a close handed to the open under way, or one
// with nothing to close, too), in the order they were sent, so the last record for the id is the one that
// decided whether the workspace runs.
TEST_F(ContainerRunE2e, BackToBackOpensAndClosesOfOneWorkspaceTheLastOneWins) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  START_OR_SKIP(container_args(), container_env());
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);

  try_back_to_back([&](const BackToBack& row, const Uuid& ws, int round) {
    const auto listed = runc_list();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "tw-" + ws.to_string()) != listed.end(), row.running)
        << daemon_->output();
    if (row.running) {
      std::string page = fetch_when_served(*relay_, ws, fmt::format("round-{}-{}", round, ws), "/index.html",
                                           "served from the container");
      EXPECT_THAT(page, HasSubstr("served from the container")) << page << daemon_->output();
      heartbeat_where(*relay_, [&](const Beat& b) { return b.lists(ws); });
      send_control(*relay_, proto::CloseWorkspace{ws});
      EXPECT_TRUE(eventually([&] { return !fs::exists(data_ / "bundles" / ws.to_string()); }, 30s))
          << daemon_->output();
    } else {
      EXPECT_FALSE(fs::exists(data_ / "bundles" / ws.to_string()));
      heartbeat_where(*relay_, [&](const Beat& b) { return !b.lists(ws); });
    }
  });
  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
}

// A close and a later open sent back to back on a workspace whose first open is still building its container
// (held in its root filesystem's mount until they are all sent), or live: the container that runs at the end is
// the last open's (its environment, seen inside it), the first one torn down, and each request's record says it
// did what it asked.
TEST_F(ContainerRunE2e, TheLastOfOpensAndClosesSentBackToBackIsTheContainerThatRuns) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  const fs::path control = dir_ / "control";
  fs::create_directories(control);
  // Overlay mounts wait while the test holds them.
  tools_.add_script("mount", fmt::format(R"(C='{}'
if [ "$1" = -t ] && [ "$2" = overlay ] && [ -e "$C/hold" ]; then
  echo $$ >> "$C/held"
  while [ -e "$C/hold" ]; do sleep 0.05; done
fi
exec '{}' "$@")",
                                         control.native(), testing::host_program("mount").native()));
  START_OR_SKIP(container_args(), container_env());
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);
  const auto held = [&] { return testing::read_lines((control / "held").native()).size(); };
  for (const auto& row : marked_rows()) {
    SCOPED_TRACE(row.name());
    const auto held_before = held();
    if (!row.live_first) std::ofstream(control / "hold").flush();
    const Uuid ws = send_marked(
        row, [&] { EXPECT_TRUE(eventually([&] { return held() > held_before; }, 60s)) << daemon_->output(); },
        [&] { fs::remove(control / "hold"); });
    fs::remove(control / "hold");
    const std::string name = "tw-" + ws.to_string();
    EXPECT_EQ(runc_list(), std::vector<std::string>{name}) << daemon_->output();
    auto seen = testing::run_capture(
        {testing::host_program("runc").native(), "exec", name, "/bin/sh", "-c", "echo \"$MARK\""});
    EXPECT_EQ(seen.out, row.last_open() + "\n") << seen.err << daemon_->output();
    send_control(*relay_, proto::CloseWorkspace{ws});
    EXPECT_TRUE(eventually([&] { return runc_list().empty() && !fs::exists(data_ / "bundles" / ws.to_string()); },
                           30s))
        << daemon_->output();
  }
  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
}

// An open of a workspace whose first open is still creating its container is answered as that open is: with a
// create that hangs, all fail once the create's deadline has passed, and none is answered or audited as a
// success first. Seven such repeats (a control plane re-sending an open it got no answer to) hold no permit of
// their own: another workspace's open is still carried out meanwhile.
TEST_F(ContainerRunE2e, ARepeatedOpenGetsTheOutcomeOfTheOpenUnderWay) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  const fs::path control = dir_ / "control";
  if (!start_with_hung_creates(control)) return;

  Uuid ws = Uuid::random_v4();
  open_workspace(*relay_, ws);
  ASSERT_TRUE(eventually([&] { return fs::exists(control / "hung"); }, 120s)) << daemon_->output();
  for (int i = 0; i < 7; ++i) open_workspace(*relay_, ws);
  std::ofstream(control / "pass").flush();  // creates begun from now on go through
  Uuid other = Uuid::random_v4();
  open_workspace(*relay_, other);
  EXPECT_EQ(opened_reply(*relay_, other, 60s), ok_reply(other)) << daemon_->output();
  EXPECT_TRUE(daemon_->lines({"at the open concurrency limit"}).empty()) << daemon_->output();

  const std::string failed = fmt::format(R"({{"op":"workspace_opened","workspace":"{}","ok":false,)"
                                         R"("reason":"workspace could not be started","code":"runtime_error"}})",
                                         ws);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(opened_reply(*relay_, ws, 180s), failed) << daemon_->output();
  EXPECT_EQ(testing::read_lines((control / "hung").native()).size(), 1u) << "a repeated open created again";
  std::vector<std::string> opens;
  for (const auto& line : audit_lines(data_ / "audit.jsonl")) {
    if (line.find(R"("workspace.open")") != std::string::npos && line.find(ws.to_string()) != std::string::npos) {
      opens.push_back(line);
    }
  }
  ASSERT_EQ(opens.size(), 8u);
  for (const auto& line : opens) EXPECT_THAT(line, HasSubstr(R"("ok":false)")) << line;
  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
}

// Opens of a workspace re-sent while its first open is still under way (its root filesystem's mount held):
// a thousand of them, each with a thousand environment entries, or one re-sent on a new connection after the
// first was lost. Each repeat is answered ok on the connection it came in on once the open has gone through, the
// open and every repeat are audited ok in the order sent, no repeat opens anything of its own, and what the
// repeats held meanwhile is bounded: the daemon's peak memory stays far below the hundreds of megabytes that a
// thousand requests kept whole reach.
TEST_F(ContainerRunE2e, RepeatsOfAnOpenUnderWayAreAnsweredWithoutHoldingTheirRequests) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  struct Row {
    const char* name;
    int repeats;
    std::size_t env_entries;
    bool reconnect;  // the connection is lost, and the repeats sent on the new one
  };
  const Row rows[] = {
      {"a thousand repeats with a thousand env entries each", 1000, 1000, false},
      {"a repeat sent on a new connection", 1, 0, true},
  };
  const auto args = container_args();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    relay_.emplace(std::vector<std::string>{"-org", relay_org});  // each row's sessions counted from 1
    auto hold = hold_overlay_mounts(fmt::format("mounts-{}", row.repeats));
    const auto opened = start_with_open_held(*hold, args);
    if (!opened) return;
    const Uuid ws = *opened;
    if (row.reconnect) {
      relay_->command("close-session");
      relay_->expect("session 2", 30s);
      next_heartbeat(*relay_, 30s);
    }
    std::map<std::string, std::string> env;
    for (std::size_t i = 0; i < row.env_entries; ++i) env[fmt::format("REPEATED_{:04}", i)] = std::string(300, 'v');
    for (int i = 0; i < row.repeats; ++i) open_workspace(*relay_, ws, std::nullopt, env);
    // Requests are taken in the order they came: once this close's record is in, every repeat has been accepted.
    Uuid marker = Uuid::random_v4();
    send_control(*relay_, proto::CloseWorkspace{marker});
    ASSERT_TRUE(eventually([&] { return audited("workspace.close", marker); }, 300s)) << daemon_->output();
    ASSERT_FALSE(relay_->seen(reply_prefix(ws))) << "the open was not held under way";

    hold->release();
    // The first open's own answer goes to the connection it came in on, lost or not.
    const int answers = row.repeats + (row.reconnect ? 0 : 1);
    for (int i = 0; i < answers; ++i) ASSERT_EQ(opened_reply(*relay_, ws, 120s), ok_reply(ws)) << "answer " << i;
    const std::size_t records = static_cast<std::size_t>(row.repeats) + 1;
    ASSERT_TRUE(eventually([&] { return audit_outcomes(data_ / "audit.jsonl", ws).size() >= records; }, 120s));
    EXPECT_EQ(audit_outcomes(data_ / "audit.jsonl", ws), std::vector<std::string>(records, "open ok"));
    EXPECT_EQ(hold->mounts(), 1u) << "a repeat mounted a root filesystem";
    const auto peak_kib = proc_status_number(daemon_->pid(), "VmHWM");
    std::printf("figure daemon_peak_rss %llu KiB, cpu %.2f s\n", static_cast<unsigned long long>(peak_kib),
                cpu_seconds(daemon_->pid()));
    EXPECT_LT(peak_kib, 200u * 1024) << "the repeats' requests were held";
    EXPECT_THAT(runc_list(), Contains("tw-" + ws.to_string()));
    stop_cleanly();
    EXPECT_TRUE(runc_list().empty());
  }
}

// A file system mounted in a live workspace's bundle beside its root filesystem (in the overlay's upper
// directory), by someone other than the daemon: the close deletes the container but leaves the bundle whole with
// the mount, audits the close as failed and keeps the workspace wedged, so that a reopen is refused as such
// instead of failing on the bundle it left. Once the mount is gone the stop's sweep removes the bundle.
TEST_F(ContainerRunE2e, AMountInTheBundleFailsTheCloseAndKeepsTheWorkspaceWedged) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  START_OR_SKIP(container_args(), container_env());
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);
  Uuid ws = Uuid::random_v4();
  open_workspace(*relay_, ws);
  ASSERT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
  const fs::path bundle = data_ / "bundles" / ws.to_string();
  const fs::path at = bundle / "upper" / "x";
  fs::create_directories(at);
  ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  std::ofstream(at / "theirs") << "kept";

  send_control(*relay_, proto::CloseWorkspace{ws});
  const std::string close_record =
      fmt::format(R"({{"ts":T,"action":"workspace.close","workspace":"{}","ok":false,"detail":{{}}}})", ws);
  EXPECT_TRUE(eventually([&] {
    const auto shapes = audit_shapes(data_ / "audit.jsonl");
    return std::find(shapes.begin(), shapes.end(), close_record) != shapes.end();
  }, 60s)) << daemon_->output();
  EXPECT_TRUE(daemon_->line({"WARN", "could not remove the bundle", "a mount stands in it at", at.string()}, 5s))
      << daemon_->output();
  EXPECT_TRUE(daemon_->lines({"workspace container removed", ws.to_string()}).empty()) << daemon_->output();
  EXPECT_TRUE(runc_list().empty());
  EXPECT_EQ(testing::file_text(at / "theirs"), "kept");
  EXPECT_TRUE(fs::exists(bundle / "config.json"));

  open_workspace(*relay_, ws);
  EXPECT_EQ(opened_reply(*relay_, ws, 60s),
            fmt::format(R"({{"op":"workspace_opened","workspace":"{}","ok":false,)"
                        R"("reason":"workspace could not be started","code":"runtime_error"}})",
                        ws));
  EXPECT_TRUE(daemon_->line({"ERROR", ws.to_string(), "is wedged from a prior teardown"}, 5s)) << daemon_->output();
  EXPECT_TRUE(daemon_->lines({"creating bundle"}).empty()) << daemon_->output();

  ASSERT_EQ(::umount2(at.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  stop_cleanly();
  EXPECT_FALSE(fs::exists(bundle));
}

// A close that arrives while the open's create is still under way is handed to that open, which tears the
// container down once it has started; with a file system mounted in the bundle meanwhile (in the overlay's
// upper directory) that teardown is incomplete and the workspace stays wedged: the close is audited as failed,
// after the open, as a close the daemon ran itself would be.
TEST_F(ContainerRunE2e, ACloseHandedToTheOpenIsAuditedAsTheOpensTeardownEnded) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  const fs::path control = dir_ / "control";
  if (!start_with_hung_creates(control)) return;

  Uuid ws = Uuid::random_v4();
  open_workspace(*relay_, ws);
  ASSERT_TRUE(eventually([&] { return fs::exists(control / "hung"); }, 120s)) << daemon_->output();
  const fs::path bundle = data_ / "bundles" / ws.to_string();
  const fs::path at = bundle / "upper" / "x";
  fs::create_directories(at);
  ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  send_control(*relay_, proto::CloseWorkspace{ws});
  ASSERT_TRUE(daemon_->line({"INFO", "close requested during open; deferred to the open", ws.to_string()}, 20s))
      << daemon_->output();
  std::ofstream(control / "release").flush();

  EXPECT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
  std::vector<std::string> records;
  EXPECT_TRUE(eventually([&] {
    records.clear();
    for (const auto& shape : audit_shapes(data_ / "audit.jsonl")) {
      if (shape.find(ws.to_string()) != std::string::npos) records.push_back(shape);
    }
    return records.size() >= 2;
  }, 60s)) << daemon_->output();
  EXPECT_THAT(records,
              ElementsAre(fmt::format(R"({{"ts":T,"action":"workspace.open","workspace":"{}","ok":true,)"
                                      R"("detail":{{"image":null}}}})",
                                      ws),
                          fmt::format(R"({{"ts":T,"action":"workspace.close","workspace":"{}","ok":false,)"
                                      R"("detail":{{}}}})",
                                      ws)))
      << daemon_->output();
  EXPECT_TRUE(daemon_->line({"WARN", "could not remove the bundle", "a mount stands in it at", at.string()}, 5s))
      << daemon_->output();
  EXPECT_TRUE(runc_list().empty());

  ASSERT_EQ(::umount2(at.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  stop_cleanly();
  EXPECT_FALSE(fs::exists(bundle));
}

// A close whose container delete fails leaves the workspace wedged with its container still running. A second
// close of it then fails too, saying why, instead of answering ok for a container that still runs; once deletes
// go through again the stop's sweep leaves nothing of it. A second wedged workspace whose delete the runtime
// still refuses at the stop is named by the sweep as this run's own, and its init, which the runtime still has,
// is not said to be one the runtime lost.
TEST_F(ContainerRunE2e, ACloseOfAWedgedWorkspaceFailsWhileItsContainerMayStillRun) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  const fs::path control = dir_ / "deletes";
  fs::create_directories(control);
  tools_.add_script("runc", fmt::format(R"(C='{}'
if [ "$1" = delete ] && {{ [ ! -e "$C/pass" ] || [ -e "$C/refuse-$3" ]; }}; then
  echo "delete refused by the test" >&2
  exit 1
fi
exec '{}' "$@")",
                                        control.native(), testing::host_program("runc").native()));
  START_OR_SKIP(container_args(), container_env());
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);
  // The runtime's own word on the container ("running", "stopped"), asked past the stand-in; empty when it has none.
  const auto status_of = [](const std::string& name) -> std::string {
    auto state = testing::run_capture({testing::host_program("runc").native(), "state", name});
    if (state.status != 0) return "";
    const json::Value doc = json::parse(state.out);
    const json::Value* status = doc.find("status");
    return status != nullptr ? status->as_string() : "";
  };

  Uuid ws = Uuid::random_v4();
  const std::string name = "tw-" + ws.to_string();
  const pid_t init = open_owned(ws);
  ASSERT_GT(init, 0);

  send_control(*relay_, proto::CloseWorkspace{ws});
  ASSERT_TRUE(eventually([&] { return audit_outcomes(data_ / "audit.jsonl", ws).size() >= 2; }, 60s))
      << daemon_->output();
  ASSERT_EQ(audit_outcomes(data_ / "audit.jsonl", ws), (std::vector<std::string>{"open ok", "close failed"}))
      << daemon_->output();
  ASSERT_EQ(status_of(name), "running") << daemon_->output();

  send_control(*relay_, proto::CloseWorkspace{ws});
  ASSERT_TRUE(eventually([&] { return audit_outcomes(data_ / "audit.jsonl", ws).size() >= 3; }, 60s))
      << daemon_->output();
  EXPECT_EQ(audit_outcomes(data_ / "audit.jsonl", ws),
            (std::vector<std::string>{"open ok", "close failed", "close failed"}))
      << daemon_->output();
  EXPECT_TRUE(daemon_->line({"ERROR", "failed to close workspace", ws.to_string(),
                             "is wedged: an earlier teardown could not delete its container"},
                            5s))
      << daemon_->output();
  EXPECT_EQ(status_of(name), "running") << "the second close took the container down after all";

  const Uuid kept = Uuid::random_v4();
  const std::string kept_name = "tw-" + kept.to_string();
  const pid_t kept_init = open_owned(kept);
  ASSERT_GT(kept_init, 0);
  std::ofstream(control / ("refuse-" + kept_name)).flush();
  send_control(*relay_, proto::CloseWorkspace{kept});
  ASSERT_TRUE(eventually([&] { return audit_outcomes(data_ / "audit.jsonl", kept).size() >= 2; }, 60s))
      << daemon_->output();
  ASSERT_EQ(audit_outcomes(data_ / "audit.jsonl", kept), (std::vector<std::string>{"open ok", "close failed"}))
      << daemon_->output();

  std::ofstream(control / "pass").flush();
  stop_cleanly();
  // The stop's sweep says what it reaps: this run's own wedged workspace, not one of an earlier run.
  EXPECT_TRUE(daemon_->line({"reaping a workspace container this run left wedged", name}, 1s)) << daemon_->output();
  EXPECT_TRUE(daemon_->lines({"reaping an orphaned workspace container", name}).empty()) << daemon_->output();
  // And so of the one whose delete it still refuses; the init it then kills (unless its cgroup's sweep did first)
  // belongs to a container the runtime still has.
  EXPECT_TRUE(daemon_->line({"ERROR", "could not delete a workspace container this run left wedged", kept_name}, 1s))
      << daemon_->output();
  EXPECT_TRUE(daemon_->lines({"orphaned workspace", kept_name}).empty()) << daemon_->output();
  for (const auto& line : daemon_->lines({"daemon.orphan_container_init_killed", fmt::format("pid={}", kept_init)})) {
    EXPECT_NE(line.find("a container this run left wedged still ran and its runtime would not delete it"),
              std::string::npos)
        << line;
  }
  EXPECT_FALSE(alive(kept_init)) << daemon_->output();
  EXPECT_THAT(runc_list(), ElementsAre(kept_name));
  testing::run_capture({testing::host_program("runc").native(), "delete", "--force", kept_name});
  EXPECT_TRUE(runc_list().empty());
  EXPECT_FALSE(alive(init));
  EXPECT_FALSE(fs::exists(data_ / "bundles" / ws.to_string()));
}

// A repeated open that finds its workspace's container dead tears it down before building it again. A close
// that comes during that teardown is the open's to carry out, as one that comes during any open is: it is
// handed to the open, the open is answered ok, the close is audited ok after it, and once both are answered no
// container of the workspace runs. (The exit scan may take the dead container first; that try proves nothing
// and is made again on a new workspace.)
TEST_F(ContainerRunE2e, ACloseDuringAReopensRebuildIsCarriedOutByThatOpen) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  const fs::path control = dir_ / "deletes";
  fs::create_directories(control);
  // The daemon's state queries are noted once answered; while "armed" stands, a delete notes that it began and
  // then waits for "release".
  tools_.add_script("runc", fmt::format(R"(C='{0}'
if [ "$1" = state ]; then
  '{1}' "$@"
  rc=$?
  echo "$2" >> "$C/states"
  exit $rc
fi
if [ "$1" = delete ] && [ -e "$C/armed" ] && [ ! -e "$C/release" ]; then
  echo $$ >> "$C/begun"
  while [ ! -e "$C/release" ]; do sleep 0.05; done
fi
exec '{1}' "$@")",
                                        control.native(), testing::host_program("runc").native()));
  START_OR_SKIP(container_args(), container_env());
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);
  const auto looks_at = [&](const std::string& name) {
    const auto lines = testing::read_lines((control / "states").native());
    return std::count(lines.begin(), lines.end(), name);
  };

  bool carried_out = false;
  for (int attempt = 1; attempt <= 3 && !carried_out; ++attempt) {
    SCOPED_TRACE(fmt::format("try {}", attempt));
    for (const char* file : {"armed", "begun", "release"}) fs::remove(control / file);
    const Uuid ws = Uuid::random_v4();
    const std::string name = "tw-" + ws.to_string();
    const pid_t init = open_owned(ws);
    ASSERT_GT(init, 0);
    // Just after the exit scan has looked at the live container its next look is a whole period away, so the
    // repeated open is all but sure to be the one that finds the container dead.
    const auto looked = looks_at(name);
    ASSERT_TRUE(eventually([&] { return looks_at(name) > looked; }, 60s)) << daemon_->output();
    ASSERT_TRUE(end_owned_init(name));
    std::ofstream(control / "armed").flush();

    open_workspace(*relay_, ws);
    ASSERT_TRUE(eventually([&] { return fs::exists(control / "begun"); }, 60s)) << daemon_->output();
    send_control(*relay_, proto::CloseWorkspace{ws});
    // Let go well inside the daemon's 20 s delete deadline, whether or not the close was handed on.
    const bool handed =
        daemon_->line({"INFO", "close requested during open; deferred to the open", ws.to_string()}, 10s).has_value();
    std::ofstream(control / "release").flush();
    const std::string reopened = opened_reply(*relay_, ws, 60s);
    ASSERT_TRUE(eventually([&] { return audited("workspace.close", ws); }, 60s)) << daemon_->output();
    if (audited("workspace.exited", ws) ||
        daemon_->lines({"re-open found the container exited; rebuilding it", ws.to_string()}).empty()) {
      std::printf("the exit scan took the dead container before the repeated open did; trying again\n");
      continue;
    }
    carried_out = true;
    EXPECT_TRUE(daemon_->line({"ERROR", "the workspace container exited underneath the daemon", ws.to_string()}, 1s))
        << daemon_->output();
    EXPECT_TRUE(handed) << daemon_->output();
    EXPECT_EQ(reopened, ok_reply(ws)) << daemon_->output();
    EXPECT_EQ(audit_outcomes(data_ / "audit.jsonl", ws), (std::vector<std::string>{"open ok", "open ok", "close ok"}))
        << daemon_->output();
    EXPECT_THAT(runc_list(), Not(Contains(name))) << daemon_->output();
  }
  EXPECT_TRUE(carried_out) << "the exit scan took the dead container first in every try";
  fs::remove(control / "armed");
  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
}

// A stop with many containers live closes several at once and leaves none behind. A runtime in front of runc
// notes, as each delete begins, how many deletes are in progress; the first delete waits (up to 10 s, inside
// the daemon's 20 s delete deadline) for a second one to begin, which only a stop that closes containers side
// by side ever does.
TEST_F(ContainerRunE2e, StopClosesLiveContainersSideBySide) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  fs::path deletes = dir_ / "deletes";
  fs::create_directories(deletes);
  tools_.add_script("runc", fmt::format(R"sh(D='{0}'
if [ "$1" = delete ]; then
  touch "$D/active.$$"
  if mkdir "$D/first" 2>/dev/null; then
    end=$(( $(date +%s) + 10 ))
    while [ "$(ls "$D" | grep -c '^active\.')" -lt 2 ] && [ "$(date +%s)" -lt $end ]; do sleep 0.05; done
  fi
  ls "$D" | grep -c '^active\.' >> "$D/in-progress"
  '{1}' "$@"
  rc=$?
  rm -f "$D/active.$$"
  exit $rc
fi
exec '{1}' "$@")sh",
                                        deletes.native(), testing::host_program("runc").native()));
  START_OR_SKIP(container_args(), container_env());
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);

  constexpr std::size_t live = 24;
  std::vector<Uuid> ids;
  for (std::size_t i = 0; i < live; ++i) ids.push_back(Uuid::random_v4());
  open_all(ids);
  ASSERT_EQ(runc_list().size(), live) << daemon_->output();

  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
  EXPECT_EQ(daemon_->lines({"INFO", "workspace container removed"}).size(), live) << daemon_->output();
  EXPECT_TRUE(daemon_->lines({"daemon.shutdown_close_failed"}).empty()) << daemon_->output();
  for (const auto& id : ids) EXPECT_FALSE(fs::exists(data_ / "bundles" / id.to_string())) << id.to_string();
  std::size_t most = 0;
  std::istringstream in(testing::file_text(deletes / "in-progress"));
  for (std::size_t n = 0; in >> n;) most = std::max(most, n);
  EXPECT_GE(most, 2u) << "no two container deletes of the stop ever overlapped";
}

// The container tier runs under one daemon per host, whatever its data directory. With a workspace running
// under a first daemon, a second container-tier daemon on another data directory refuses to start and names
// the first; `uninstall --yes` of a third data directory removes that directory but sweeps nothing, and says
// why. The first daemon's container lives on, still serving. (Both sweeps would otherwise delete it: its name
// carries nothing of the data directory.)
TEST_F(ContainerRunE2e, ASecondDaemonOnTheHostLeavesTheFirstsContainersAlone) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  const fs::path second = dir_ / "second", third = dir_ / "third";
  for (const auto& copy : {second, third}) {
    fs::create_directories(copy);
    for (const char* name : {"identity.key", "state.json"}) fs::copy_file(data_ / name, copy / name);
  }
  const auto args = container_args();
  const auto env = container_env();
  START_OR_SKIP(args, env);
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);  // the control stream is known to the relay once a heartbeat came over it
  Uuid ws = Uuid::random_v4();
  open_workspace(*relay_, ws);
  ASSERT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
  ASSERT_THAT(runc_list(), Contains("tw-" + ws.to_string()));

  const std::string holder =
      fmt::format("another wardend (pid {}, data dir {}) runs the container tier of this host (lock held on "
                  "/run/wardend/container-tier.lock) — stop it first",
                  daemon_->pid(), data_.native());
  std::vector<std::string> argv{bin, "run", "--relay-url", relay_url(), "--data-dir", second.native()};
  argv.insert(argv.end(), args.begin(), args.end());
  {
    Daemon refused(argv, {.env = env});
    auto status = refused.wait_exit(60s);
    ASSERT_TRUE(status) << refused.output();
    EXPECT_NE(*status, (process::ExitStatus{0, 0})) << refused.output();
    EXPECT_THAT(refused.output(), HasSubstr(holder));
    EXPECT_FALSE(refused.line({"daemon starting"}, 0s)) << refused.output();
  }

  auto uninstall = testing::run_capture({bin, "uninstall", "--data-dir", third.native(), "--yes"},
                                        {{"PATH", env.at("PATH")}, {"NO_COLOR", "1"}, {"WARDEND_LOG", ""}});
  EXPECT_EQ(uninstall.status, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, "leaving workspace state alone: " + holder + "\nremoved all daemon state under " +
                               third.native() + "\n");
  EXPECT_FALSE(fs::exists(third));

  EXPECT_THAT(runc_list(), Contains("tw-" + ws.to_string())) << daemon_->output();
  std::string page = fetch_via_relay(*relay_, ws, "after-the-second", "/index.html");
  EXPECT_THAT(page, HasSubstr("served from the container")) << page << daemon_->output();

  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
}

// With --enable-image-pull and no root filesystem of the operator's, the first open pulls the image from a real
// registry (TLS from the test CA, bearer tokens, in a network namespace of its own on 203.0.113.2: loopback is
// refused by design), unpacks it and runs the workspace on it with the image's Env and WorkingDir; a second
// workspace on the same image uses the cache. The relay and the daemon run in the registry's namespace.
TEST_F(ContainerRunE2e, RunsWorkspacesOnAPulledImage) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"), testing::program("docker-registry"))) return;
  testing::TestRegistry registry(/*with_busybox=*/true);
  testing::NetnsScope netns(registry.netns());
  relay_.emplace(std::vector<std::string>{"-org", relay_org});
  START_OR_SKIP({"--enable-image-pull", "--workspace-command", "httpd -f -p 8080", "--heartbeat-secs", "1"},
                container_env({{"DAEMON_PULL_FLOOR_BYTES", "0"}, {"WARDEND_LOG", "info,daemon_sandbox::oci=debug"}}));
  relay_->expect("session 1", 20s);
  relay_->expect("stream-in 1", 20s);  // the control stream: opens are sent on it
  const std::string image = registry.registry() + "/" + registry.repository() + ":busybox";

  Uuid first = Uuid::random_v4();
  auto asked = std::chrono::steady_clock::now();
  open_workspace(*relay_, first, image);
  EXPECT_EQ(opened_reply(*relay_, first, 120s), ok_reply(first)) << daemon_->output();
  figure("cold_pull_open_to_opened_us", asked);
  std::string page = fetch_when_served(*relay_, first, "pulled", "/index.html", "served from the pulled image");
  EXPECT_THAT(page, HasSubstr("served from the pulled image")) << page << daemon_->output();
  auto env = testing::run_capture({testing::host_program("runc").native(), "exec", "tw-" + first.to_string(), "/bin/sh",
                                   "-c", "echo $IMAGE_GREETING; pwd"});
  EXPECT_EQ(env.out, "pulled\n/www\n") << env.err;

  Uuid second = Uuid::random_v4();
  asked = std::chrono::steady_clock::now();
  open_workspace(*relay_, second, image);
  EXPECT_EQ(opened_reply(*relay_, second, 60s), ok_reply(second)) << daemon_->output();
  figure("cached_open_to_opened_us", asked);
  EXPECT_TRUE(daemon_->line({"DEBUG", "using the cached image"}, 5s))
      << daemon_->output();
  EXPECT_EQ(daemon_->lines({"INFO", "pulling image"}).size(), 1u) << "the second open pulled again";
  EXPECT_THAT(fetch_when_served(*relay_, second, "cached", "/index.html", "served from the pulled image"),
              HasSubstr("served from the pulled image"));

  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
}

// A run killed between the publish of a pulled image and its configuration's rename left the image without its
// configuration (here: removed while the daemon is stopped), and temporaries of configurations never renamed.
// The next run takes that image as not cached: it pulls it again, and the workspace runs with the image's Env and
// WorkingDir (its web server serves its page), never with the bare default environment.
TEST_F(ContainerRunE2e, ACachedImageThatLostItsConfigurationIsPulledAgainAfterARestart) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"), testing::program("docker-registry"))) return;
  testing::TestRegistry registry(/*with_busybox=*/true);
  testing::NetnsScope netns(registry.netns());
  relay_.emplace(std::vector<std::string>{"-org", relay_org});
  const std::vector<std::string> args = {"--enable-image-pull", "--workspace-command", "httpd -f -p 8080",
                                         "--heartbeat-secs", "1"};
  const auto env = container_env({{"DAEMON_PULL_FLOOR_BYTES", "0"}});
  START_OR_SKIP(args, env);
  relay_->expect("session 1", 20s);
  relay_->expect("stream-in 1", 20s);
  const std::string image = registry.registry() + "/" + registry.repository() + ":busybox";
  Uuid first = Uuid::random_v4();
  open_workspace(*relay_, first, image);
  ASSERT_EQ(opened_reply(*relay_, first, 120s), ok_reply(first)) << daemon_->output();
  stop_cleanly();

  std::vector<fs::path> configs;
  for (const auto& entry : fs::directory_iterator(data_ / "images")) {
    if (entry.path().filename().native().ends_with(".image-config.json")) configs.push_back(entry.path());
  }
  ASSERT_EQ(configs.size(), 1u);
  const fs::path config = configs.front();
  const fs::path cached = config.parent_path() / config.stem().stem();
  ASSERT_TRUE(fs::is_directory(cached));
  fs::remove(config);
  const fs::path temporary = config.native() + ".tmp-" + Uuid::random_v4().to_string();
  std::ofstream(temporary) << "{";

  START_OR_SKIP(args, env);
  relay_->expect("session 2", 60s);
  relay_->expect("stream-in 1", 20s);
  EXPECT_TRUE(daemon_->line({"WARN", "a cached image has no configuration", cached.native()}))
      << daemon_->output();
  EXPECT_FALSE(fs::exists(temporary));
  Uuid second = Uuid::random_v4();
  open_workspace(*relay_, second, image);
  ASSERT_EQ(opened_reply(*relay_, second, 120s), ok_reply(second)) << daemon_->output();
  EXPECT_EQ(daemon_->lines({"INFO", "pulling image"}).size(), 1u) << daemon_->output();
  EXPECT_TRUE(fs::is_regular_file(config));
  EXPECT_THAT(fetch_when_served(*relay_, second, "again", "/index.html", "served from the pulled image"),
              HasSubstr("served from the pulled image"));
  auto seen = testing::run_capture({testing::host_program("runc").native(), "exec", "tw-" + second.to_string(),
                                    "/bin/sh", "-c", "echo $IMAGE_GREETING; pwd"});
  EXPECT_EQ(seen.out, "pulled\n/www\n") << seen.err;

  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
}

// What uid and gid 65534 get opening each path (a directory to list it, a file to read it): 0 when the open
// worked, else its errno. Asked from a forked child that drops to 65534; the test runs threads, so the child
// makes plain system calls only.
std::vector<int> open_errors_as_nobody(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const auto& p : paths) names.push_back(p.native());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    const uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      ::_exit(2);
    }
    for (const auto& name : names) {
      int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      int result = fd >= 0 ? 0 : errno;
      if (fd >= 0) ::close(fd);
      if (::write(report[1], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::vector<int> results;
  int result = 0;
  while (results.size() < names.size() && ::read(report[0], &result, sizeof result) == sizeof result) {
    results.push_back(result);
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || results.size() != names.size()) {
    throw std::runtime_error("the child running as 65534 did not report every path");
  }
  return results;
}

struct UsernsCase {
  const char* name;
  bool per_workspace;  // DEAMON_USERNS_PER_WORKSPACE=1: a base of its own for each workspace
};

class ContainerUsernsE2e : public ContainerRunE2e, public ::testing::WithParamInterface<UsernsCase> {};

// `--userns` with the local socket on (the default, which makes the data directory owner-only): two
// containers open and serve over the local socket, a file written to /workspace outlives a close and is there
// after the re-open; and another host user (65534) can neither list nor read anything of either workspace,
// nor the daemon's own files.
TEST_P(ContainerUsernsE2e, OpensServesAndKeepsDataWhileOtherUsersReachNothing) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"), testing::program("unshare"))) return;
  const UsernsCase& c = GetParam();
  // The test's directory stands where an operator's /var/lib would: the data directory's parent, which others
  // may pass through. Everything below it is the daemon's to guard.
  fs::permissions(dir_.path(), fs::perms(0711));
  std::map<std::string, std::string> env;
  if (c.per_workspace) env["DEAMON_USERNS_PER_WORKSPACE"] = "1";
  auto args = container_args();
  args.push_back("--userns");
  START_OR_SKIP(args, container_env(env));
  ASSERT_TRUE(daemon_->line({"INFO", "serving the data plane on the local socket"}, 20s)) << daemon_->output();
  if (c.per_workspace) {
    ASSERT_TRUE(daemon_->line({"INFO", "per-workspace userns bases enabled"}, 1s)) << daemon_->output();
  }
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);  // the control stream stands: opens are sent on it

  // The page over the local socket, once httpd in the container listens (it may start after the open's answer).
  auto served = [&](const Uuid& ws) {
    return eventually(
        [&] {
          auto page = local_exchange(data_ / "wardend.sock", ws, proto::StreamChannel::Http,
                                     "GET /index.html HTTP/1.0\r\nHost: w\r\n\r\n");
          return page.data.find("served from the container") != std::string::npos;
        },
        30s);
  };
  const std::array<Uuid, 2> ids{Uuid::random_v4(), Uuid::random_v4()};
  for (const Uuid& ws : ids) {
    open_workspace(*relay_, ws);
    ASSERT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
    EXPECT_TRUE(served(ws)) << daemon_->output();
    auto exec = testing::run_capture({testing::host_program("runc").native(), "exec", "tw-" + ws.to_string(),
                                      "/bin/sh", "-c", "echo kept > /workspace/note"});
    EXPECT_EQ(exec.status, 0) << exec.err;
  }

  // Whose ids each persistent tree was given: the one shared base, or a slot of its own each.
  std::array<uid_t, 2> owners{};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    struct stat st {};
    ASSERT_EQ(::lstat((data_ / "workspaces" / ids[i].to_string()).c_str(), &st), 0);
    owners[i] = st.st_uid;
    EXPECT_EQ((st.st_uid - 1000000) % 65536, 0u) << st.st_uid;
  }
  if (c.per_workspace) {
    EXPECT_NE(owners[0], owners[1]);
  } else {
    EXPECT_EQ(owners, (std::array<uid_t, 2>{1000000, 1000000}));
  }

  // Closed and opened again: the file is kept, and the workspace serves again.
  send_control(*relay_, proto::CloseWorkspace{ids[0]});
  EXPECT_TRUE(eventually([&] { return !fs::exists(data_ / "bundles" / ids[0].to_string()); }, 30s))
      << daemon_->output();
  open_workspace(*relay_, ids[0]);
  ASSERT_EQ(opened_reply(*relay_, ids[0], 60s), ok_reply(ids[0])) << daemon_->output();
  auto kept = testing::run_capture(
      {testing::host_program("runc").native(), "exec", "tw-" + ids[0].to_string(), "/bin/cat", "/workspace/note"});
  EXPECT_EQ(kept.out, "kept\n") << kept.err;
  EXPECT_TRUE(served(ids[0])) << daemon_->output();

  std::vector<fs::path> unreachable{data_, data_ / "bundles", data_ / "workspaces", data_ / "identity.key",
                                    data_ / "state.json", data_ / "audit.jsonl"};
  for (const Uuid& ws : ids) {
    const fs::path bundle = data_ / "bundles" / ws.to_string();
    const fs::path persistent = data_ / "workspaces" / ws.to_string();
    for (const fs::path& p : {bundle, bundle / "config.json", bundle / "runtime.log", bundle / "rootfs",
                              bundle / "rootfs" / "www" / "index.html", persistent, persistent / "note"}) {
      ASSERT_TRUE(fs::exists(p)) << p;
      unreachable.push_back(p);
    }
  }
  auto errors = open_errors_as_nobody(unreachable);
  for (std::size_t i = 0; i < unreachable.size(); ++i) {
    EXPECT_EQ(errors[i], EACCES) << unreachable[i] << ": " << std::strerror(errors[i]);
  }

  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
}

// A runtime whose create hangs: every open that reaches it fails once the create's deadline has passed, with the
// hung runtime killed, and gives its permit back: with all eight permits held by hung creates a ninth open is
// refused for the concurrency limit, and once they have failed, an open is carried out again.
TEST_F(ContainerRunE2e, HungCreateFailsTheOpenAndGivesThePermitBack) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  const fs::path control = dir_ / "control";
  if (!start_with_hung_creates(control)) return;

  std::vector<Uuid> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(Uuid::random_v4());
    open_workspace(*relay_, ids.back());
  }
  std::vector<std::string> hung;
  ASSERT_TRUE(eventually([&] { return (hung = testing::read_lines((control / "hung").native())).size() >= 8; }, 120s))
      << daemon_->output();
  auto all_hung = std::chrono::steady_clock::now();
  Uuid refused = Uuid::random_v4();
  open_workspace(*relay_, refused);
  EXPECT_EQ(opened_reply(*relay_, refused),
            fmt::format(R"({{"op":"workspace_opened","workspace":"{}","ok":false,)"
                        R"("reason":"daemon is at its open concurrency limit","code":"concurrency_limit"}})",
                        refused));

  for (const auto& id : ids) {
    EXPECT_EQ(opened_reply(*relay_, id, 180s),
              fmt::format(R"({{"op":"workspace_opened","workspace":"{}","ok":false,)"
                          R"("reason":"workspace could not be started","code":"runtime_error"}})",
                          id))
        << daemon_->output();
    EXPECT_TRUE(daemon_->line({"ERROR", "failed to open workspace", id.to_string(),
                               "runc create tw-" + id.to_string() + " did not finish within 30s; it was killed"},
                              5s))
        << daemon_->output();
  }
  figure("hung_create_to_failed_open_us", all_hung);
  for (const auto& pid : hung) EXPECT_TRUE(eventually([&] { return !alive(std::stoi(pid)); }, 20s)) << pid;
  EXPECT_TRUE(runc_list().empty());
  for (const auto& id : ids) EXPECT_FALSE(fs::exists(data_ / "bundles" / id.to_string()));

  std::ofstream(control / "pass").flush();
  Uuid later = Uuid::random_v4();
  open_workspace(*relay_, later);
  EXPECT_EQ(opened_reply(*relay_, later, 60s), ok_reply(later)) << daemon_->output();
  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
}

INSTANTIATE_TEST_SUITE_P(Userns, ContainerUsernsE2e,
                         ::testing::Values(UsernsCase{"shared_base", false}, UsernsCase{"per_workspace", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A workload that prints far more than the runtime log keeps: the log stops at its cap with a note of what was
// dropped, and the workload is never held up by its output (it goes on to its next step).
TEST_F(ContainerRunE2e, AWorkloadsEndlessOutputIsCappedInTheRuntimeLog) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  auto args = container_args_running("/bin/sh /flood.sh");
  std::ofstream(rootfs_ / "flood.sh") << "yes flooding | head -c 20000000\ntouch /workspace/flooded\nexec sleep 100000\n";
  START_OR_SKIP(args, container_env());
  relay_->expect("session 1", 20s);
  relay_->expect("stream-in 1", 20s);

  Uuid ws = Uuid::random_v4();
  open_workspace(*relay_, ws);
  EXPECT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
  EXPECT_TRUE(eventually([&] { return fs::exists(data_ / "workspaces" / ws.to_string() / "flooded"); }, 120s))
      << daemon_->output();
  const fs::path log = data_ / "bundles" / ws.to_string() / "runtime.log";
  const std::string note = "\n[output beyond 1048576 bytes dropped]\n";
  EXPECT_EQ(fs::file_size(log), 1048576 + note.size());
  std::string text = testing::file_text(log);
  EXPECT_TRUE(text.starts_with("flooding\nflooding\n")) << text.substr(0, 100);
  EXPECT_TRUE(text.ends_with(note)) << text.substr(text.size() - std::min<std::size_t>(text.size(), 100));
  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
}

class ContainerSwapE2e : public ContainerRunE2e, public ::testing::WithParamInterface<bool> {};

// A host bind's source swapped over and over with a link to a directory outside the mount root (one rename
// that exchanges the two) while workspaces that bind it read-only open, with and without a user namespace:
// whichever the daemon finds, a container gets the directory inside the root or no bind at all, never the one
// outside, and every close takes its staged bind down with its bundle.
TEST_P(ContainerSwapE2e, ASourceSwappedForALinkOutOfTheMountRootIsNeverBound) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"), testing::program("unshare"))) return;
  const bool userns = GetParam();
  // With a user namespace the containers' mapped roots pass the data directory's parent, as under /var/lib.
  if (userns) fs::permissions(dir_.path(), fs::perms(0711));
  const fs::path share = dir_ / "share";
  const fs::path decoy = dir_ / "decoy";
  fs::create_directories(share / "shared");
  fs::create_directories(decoy);
  std::ofstream(share / "shared" / "marker") << "inside\n";
  std::ofstream(decoy / "marker") << "outside\n";
  fs::create_directory_symlink(decoy, share / "swap");
  auto args = container_args();
  args.insert(args.end(), {"--workspace-mount-root", share.native()});
  if (userns) args.push_back("--userns");
  START_OR_SKIP(args, container_env());
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);

  testing::NameExchanger swapper(share / "shared", share / "swap");

  constexpr std::size_t batches = 5;
  constexpr std::size_t per_batch = 8;  // the daemon's opens in flight
  std::size_t inside = 0, outside = 0, refused = 0;
  for (std::size_t batch = 0; batch < batches; ++batch) {
    std::vector<Uuid> ids;
    for (std::size_t i = 0; i < per_batch; ++i) {
      Uuid id = Uuid::random_v4();
      proto::WorkspacePolicy policy;
      policy.workspace = id;
      policy.cgroup_id = id.to_string();
      policy.mounts = {{(share / "shared").native(), "/probe", true}};
      send_control(*relay_, proto::OpenWorkspace{id, std::nullopt, std::move(policy), std::nullopt});
      ids.push_back(id);
    }
    for (const auto& id : ids) ASSERT_EQ(opened_reply(*relay_, id, 120s), ok_reply(id)) << daemon_->output();
    for (const auto& id : ids) {
      auto seen = testing::run_capture({testing::host_program("runc").native(), "exec", "tw-" + id.to_string(),
                                        "/bin/cat", "/probe/marker"});
      if (seen.out == "inside\n") {
        ++inside;
      } else if (seen.out == "outside\n") {
        ++outside;
      } else {
        ++refused;
        EXPECT_NE(seen.status, 0) << seen.out;
      }
    }
    for (const auto& id : ids) send_control(*relay_, proto::CloseWorkspace{id});
    ASSERT_TRUE(eventually([&] { return runc_list().empty(); }, 120s)) << daemon_->output();
    for (const auto& id : ids) {
      EXPECT_TRUE(eventually([&] { return !fs::exists(data_ / "bundles" / id.to_string()); }, 30s))
          << "a bundle outlived its close\n" << daemon_->output();
    }
  }
  swapper.stop();
  std::printf("figure swap opens inside=%zu outside=%zu refused=%zu swaps=%llu\n", inside, outside, refused,
              static_cast<unsigned long long>(swapper.swaps()));
  EXPECT_EQ(outside, 0u) << "containers saw the directory outside the mount root";
  EXPECT_GT(inside, 0u) << "no open ever bound the directory inside the root: the race was never run";
  EXPECT_GT(swapper.swaps(), 0u);
  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
  // No staged bind (nor anything else of the daemon's) stays mounted under its data directory.
  EXPECT_THAT(testing::file_text("/proc/self/mountinfo"), Not(HasSubstr(" " + data_.native() + "/")));
}

INSTANTIATE_TEST_SUITE_P(Swap, ContainerSwapE2e, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Userns" : "Rootful"); });

class ContainerPropagationE2e : public ContainerRunE2e, public ::testing::WithParamInterface<bool> {};

// A read-only bind of a source on a shared mount (as systemd makes every mount), with and without a user
// namespace: a tmpfs the host mounts below the source after the open never reaches the container (not there, and
// a write into it fails), and the staged bind never shows in a peer of the data directory's mount, as another
// mount namespace of the host would be.
TEST_P(ContainerPropagationE2e, TheHostsLaterMountsBelowABoundSourceStayOutOfTheWorkspace) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  const bool userns = GetParam();
  if (userns) fs::permissions(dir_.path(), fs::perms(0711));
  const fs::path share = dir_ / "share";
  const fs::path later = share / "source" / "later";
  fs::create_directories(later);
  std::ofstream(share / "source" / "marker") << "inside\n";
  TempDir elsewhere;
  const fs::path peer = elsewhere / "peer";
  fs::create_directories(peer);
  // This namespace is the test's own: its directory becomes a shared mount there, with a peer.
  struct Unmount {
    std::vector<fs::path> points;
    ~Unmount() {
      for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }
  } unmount;
  ASSERT_EQ(::mount(dir_.path().c_str(), dir_.path().c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  unmount.points.push_back(dir_.path());
  ASSERT_EQ(::mount(nullptr, dir_.path().c_str(), nullptr, MS_SHARED, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(dir_.path().c_str(), peer.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  unmount.points.push_back(peer);

  auto args = container_args();
  args.insert(args.end(), {"--workspace-mount-root", share.native()});
  if (userns) args.push_back("--userns");
  START_OR_SKIP(args, container_env());
  relay_->expect("session 1", 20s);
  next_heartbeat(*relay_);
  const Uuid ws = Uuid::random_v4();
  proto::WorkspacePolicy policy;
  policy.workspace = ws;
  policy.cgroup_id = ws.to_string();
  policy.mounts = {{(share / "source").native(), "/probe", true}};
  send_control(*relay_, proto::OpenWorkspace{ws, std::nullopt, std::move(policy), std::nullopt});
  ASSERT_EQ(opened_reply(*relay_, ws, 120s), ok_reply(ws)) << daemon_->output();
  const std::string name = "tw-" + ws.to_string();
  auto in_workspace = [&](const std::string& line) {
    return testing::run_capture({testing::host_program("runc").native(), "exec", name, "/bin/sh", "-c", line});
  };
  ASSERT_EQ(in_workspace("cat /probe/marker").out, "inside\n") << daemon_->output();

  ASSERT_EQ(::mount("tmpfs", later.c_str(), "tmpfs", 0, "mode=1777"), 0) << std::strerror(errno);
  unmount.points.push_back(later);
  auto wrote = in_workspace("echo planted > /probe/later/planted");
  EXPECT_NE(wrote.status, 0) << "the workspace wrote into a file system the host mounted after the open";
  EXPECT_FALSE(fs::exists(later / "planted"));
  EXPECT_THAT(in_workspace("cat /proc/self/mountinfo").out, Not(HasSubstr(" /probe/later ")));
  const fs::path staged = data_ / "bundles" / ws.to_string() / "binds" / "0";
  EXPECT_EQ(testing::file_text(staged / "marker"), "inside\n");
  EXPECT_FALSE(fs::exists(peer / staged.lexically_relative(dir_.path()) / "marker"))
      << "the staged bind showed in a peer of the data directory's mount";

  send_control(*relay_, proto::CloseWorkspace{ws});
  ASSERT_TRUE(eventually([&] { return runc_list().empty(); }, 120s)) << daemon_->output();
  EXPECT_TRUE(eventually([&] { return !fs::exists(data_ / "bundles" / ws.to_string()); }, 30s)) << daemon_->output();
  stop_cleanly();
  // Nothing of the daemon's stays mounted, here or at the peer.
  const std::string mountinfo = testing::file_text("/proc/self/mountinfo");
  EXPECT_THAT(mountinfo, Not(HasSubstr(" " + data_.native() + "/")));
  EXPECT_THAT(mountinfo, Not(HasSubstr(" " + (peer / "data").native() + "/")));
}

INSTANTIATE_TEST_SUITE_P(Propagation, ContainerPropagationE2e, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Userns" : "Rootful"); });

}  // namespace
}  // namespace wardend
