// The running daemon's watch over its containers: a container that ends underneath it (killed from outside), or
// whose runtime state vanished, is seen by the exit watcher, torn down like a close, and audited, with no close
// asked for; and one whose runtime state vanished while the daemon was killed is ended by the next start.
#include "e2e/container_fixture.hpp"
#include "support/require.hpp"

namespace wardend {
namespace {

// A suite of its own: the fixture class of another file is another class.
class ContainerExitWatch : public ContainerRunE2e {};

// Killed through the runtime, or with the runtime's state of it removed (the runtime's delete then kills
// nothing): either way the container is torn down and audited, and nothing of it runs on, its cgroups gone. One
// killed through the runtime whose delete the runtime refuses is audited with why its teardown failed, and kept
// wedged with its bundle until the stop's sweep, once deletes go through again.
TEST_F(ContainerExitWatch, AContainerThatEndedOrLostItsRuntimeStateIsTornDownAndAudited) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  const fs::path control = dir_ / "deletes";
  fs::create_directories(control);
  tools_.add_script("runc", fmt::format(R"(C='{}'
if [ "$1" = delete ] && [ -e "$C/refuse-$3" ]; then
  echo "delete refused by the test" >&2
  exit 1
fi
exec '{}' "$@")",
                                        control.native(), testing::host_program("runc").native()));
  START_OR_SKIP(container_args(), container_env());
  relay_->expect("stream-in 1", 20s);
  struct Case {
    const char* name;
    bool state_removed;  // else killed through the runtime
    bool delete_refused = false;
    Uuid id = Uuid::random_v4();
    pid_t init = 0;
  };
  std::vector<Case> cases = {{"killed from outside", false},
                             {"its runtime state removed", true},
                             {"killed from outside, its delete refused", false, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_workspace(*relay_, c.id);
    ASSERT_EQ(opened_reply(*relay_, c.id, 60s), ok_reply(c.id)) << daemon_->output();
    heartbeat_where(*relay_, [&](const Beat& b) { return b.lists(c.id); });
    c.init = init_pid_of("tw-" + c.id.to_string());
    ASSERT_GT(c.init, 0);
    own_container("tw-" + c.id.to_string(), c.init);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "tw-" + c.id.to_string();
    if (c.delete_refused) std::ofstream(control / ("refuse-" + name)).flush();
    if (c.state_removed) {
      fs::remove_all(fs::path("/run/runc") / name);  // this test's own /run/runc (a private tmpfs)
    } else {
      auto killed = testing::run_capture({testing::host_program("runc").native(), "kill", name, "KILL"});
      ASSERT_EQ(killed.status, 0) << killed.err;
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "tw-" + c.id.to_string();
    // The watcher scans every 15 s; the teardown follows its scan.
    std::vector<std::string> exited;
    EXPECT_TRUE(eventually([&] {
      exited.clear();
      for (const auto& line : audit_lines(data_ / "audit.jsonl")) {
        if (line.find(R"("action":"workspace.exited")") != std::string::npos &&
            line.find(c.id.to_string()) != std::string::npos) {
          exited.push_back(audit_shape(line));
        }
      }
      return !exited.empty();
    }, 90s)) << daemon_->output();
    if (c.delete_refused) {
      EXPECT_THAT(exited, ElementsAre(fmt::format(
                              R"({{"ts":T,"action":"workspace.exited","workspace":"{0}","ok":false,"detail":{{"error":"workspace process error: workspace {0} could not be fully torn down; its container may be wedged and is retained for the next reconcile","reason":"container exited underneath the daemon"}}}})",
                              c.id)));
      EXPECT_TRUE(fs::exists(data_ / "bundles" / c.id.to_string())) << "a wedged workspace keeps its bundle";
    } else {
      EXPECT_THAT(exited, ElementsAre(fmt::format(
                              R"({{"ts":T,"action":"workspace.exited","workspace":"{}","ok":false,"detail":{{"reason":"container exited underneath the daemon"}}}})",
                              c.id)));
      EXPECT_TRUE(eventually([&] { return !fs::exists(data_ / "bundles" / c.id.to_string()); }, 30s))
          << daemon_->output();
      EXPECT_THAT(cgroups_named(name), ElementsAre()) << "the container's cgroups outlived its teardown";
    }
    EXPECT_FALSE(alive(c.init)) << "the container's init outlived its teardown";
    heartbeat_where(*relay_, [&](const Beat& b) { return !b.lists(c.id); });
  }
  for (const auto& c : cases) fs::remove(control / ("refuse-tw-" + c.id.to_string()));
  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(fs::exists(data_ / "bundles" / c.id.to_string()));
    EXPECT_THAT(cgroups_named("tw-" + c.id.to_string()), ElementsAre()) << "the container's cgroups outlived the stop";
  }
}

// The runtime's state of live containers removed, then the daemon killed before its watcher saw them: nothing
// of this run tears them down, and the runtime no longer lists them. The restarted daemon's start sweep ends a
// container whose init still runs all the same, by the init its bundle recorded (this host's cgroups give the
// sweep no other way); and whether or not the init still ran, it leaves none of the container's cgroups behind,
// as a close would.
TEST_F(ContainerExitWatch, AContainerLostByItsRuntimeOutlivesNoDaemonKill) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  const auto args = container_args();
  START_OR_SKIP(args, container_env());
  relay_->expect("stream-in 1", 20s);
  struct Case {
    const char* name;
    bool init_ended;  // before the restart, leaving its cgroups empty
    Uuid id = Uuid::random_v4();
    pid_t init = 0;
  };
  std::vector<Case> cases = {{"its init still runs", false}, {"its init ended while no daemon ran", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "tw-" + c.id.to_string();
    open_workspace(*relay_, c.id);
    ASSERT_EQ(opened_reply(*relay_, c.id, 60s), ok_reply(c.id)) << daemon_->output();
    c.init = init_pid_of(name);
    ASSERT_GT(c.init, 0);
    own_container(name, c.init);
    fs::remove_all(fs::path("/run/runc") / name);  // this test's own /run/runc (a private tmpfs)
  }
  const auto killed = daemon_->stop(SIGKILL);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "tw-" + c.id.to_string();
    ASSERT_TRUE(alive(c.init)) << "nothing should have ended the container before the restart";
    if (!c.init_ended) continue;
    ASSERT_TRUE(end_owned_init(name));
    if (cgroups_named(name).empty()) std::printf("no cgroup is named after the container on this host\n");
  }

  START_OR_SKIP(args, container_env());
  // The relay's session follows the start sweep.
  relay_->expect("session 2", 60s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "tw-" + c.id.to_string();
    if (!c.init_ended) {
      EXPECT_TRUE(eventually([&] { return !alive(c.init); }, 60s))
          << "the container outlived the restarted daemon's start sweep:\n" << daemon_->output();
      EXPECT_TRUE(daemon_->line(
          {"WARN", "report_name=\"daemon.orphan_container_init_killed\"", fmt::format("pid={}", c.init)}, 30s))
          << daemon_->output();
    }
    EXPECT_FALSE(fs::exists(data_ / "bundles" / c.id.to_string())) << daemon_->output();
    EXPECT_THAT(cgroups_named(name), ElementsAre()) << "the container's cgroups outlived the start sweep";
  }
  stop_cleanly();
}

// The daemon stopped while the exit scan's teardown of a dead container is under way (its delete held): the
// stop waits for that teardown, so the audit log still says that container exited underneath the daemon, and
// nothing of any container is left once the daemon has exited. Six containers die together, so the stop also
// finds the scan with more still to look at than the teardown under way.
TEST_F(ContainerExitWatch, AStopDuringTheExitScansTeardownKeepsItsRecord) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  const fs::path control = dir_ / "deletes";
  fs::create_directories(control);
  // Nothing but a teardown deletes, and nothing closes here: the first delete is the exit scan's. It names its
  // container in "begun" (renamed into place, so never seen half written).
  tools_.add_script("runc", fmt::format(R"(C='{0}'
if [ "$1" = delete ] && mkdir "$C/first" 2>/dev/null; then
  printf '%s' "$3" > "$C/begun.part"
  mv "$C/begun.part" "$C/begun"
  while [ ! -e "$C/release" ]; do sleep 0.05; done
fi
exec '{1}' "$@")",
                                        control.native(), testing::host_program("runc").native()));
  START_OR_SKIP(container_args(), container_env());
  relay_->expect("stream-in 1", 20s);
  std::vector<Uuid> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(Uuid::random_v4());
  for (const Uuid& ws : ids) {
    ASSERT_GT(open_owned(ws), 0);
  }
  for (const Uuid& ws : ids) ASSERT_TRUE(end_owned_init("tw-" + ws.to_string()));

  // The watcher scans every 15 s.
  ASSERT_TRUE(eventually([&] { return fs::exists(control / "begun"); }, 90s)) << daemon_->output();
  const std::string held = testing::file_text(control / "begun");
  const auto first =
      std::find_if(ids.begin(), ids.end(), [&](const Uuid& id) { return "tw-" + id.to_string() == held; });
  ASSERT_NE(first, ids.end()) << "the held delete was of " << held;
  const Uuid ws = *first;
  EXPECT_TRUE(daemon_->line({"ERROR", "the workspace container exited underneath the daemon", ws.to_string()}, 5s))
      << daemon_->output();
  // Not reaped yet, the daemon's pid is still its own: the signal goes to no other process.
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0) << std::strerror(errno);
  ASSERT_TRUE(daemon_->line({"INFO", "stop requested; closing every workspace before exiting"}, 30s))
      << daemon_->output();
  std::ofstream(control / "release").flush();
  const auto status = daemon_->wait_exit(60s);
  ASSERT_TRUE(status) << "the daemon did not stop:\n" << daemon_->output();
  EXPECT_EQ(*status, (process::ExitStatus{0, 0})) << daemon_->output();
  EXPECT_TRUE(daemon_->line({"INFO", "every workspace closed; the daemon is stopping"}, 1s)) << daemon_->output();

  std::vector<std::string> exited;
  for (const auto& line : audit_lines(data_ / "audit.jsonl")) {
    if (line.find(R"("action":"workspace.exited")") != std::string::npos &&
        line.find(ws.to_string()) != std::string::npos) {
      exited.push_back(audit_shape(line));
    }
  }
  EXPECT_THAT(exited, ElementsAre(fmt::format(
                          R"({{"ts":T,"action":"workspace.exited","workspace":"{}","ok":false,"detail":{{"reason":"container exited underneath the daemon"}}}})",
                          ws)))
      << daemon_->output();
  EXPECT_EQ(audit_outcomes(data_ / "audit.jsonl", ws), (std::vector<std::string>{"open ok", "exited failed"}));
  EXPECT_TRUE(runc_list().empty());
  for (const Uuid& id : ids) {
    EXPECT_FALSE(fs::exists(data_ / "bundles" / id.to_string())) << id.to_string();
    EXPECT_THAT(cgroups_named("tw-" + id.to_string()), ElementsAre()) << "a container's cgroups outlived the daemon";
  }
}

// A repeated open of a live workspace whose container has died, overtaken by the exit scan between its admission
// and its own look at the container: its state query is held until the scan's delete has begun, or has ended.
// That open is the last request: it waits for the scan's teardown and builds the workspace again, so it answers
// ok with a container running behind it, listed in the heartbeat, and the audit log has the scan's record between
// the two opens. (The scan's own state query is held too, until the open's is, to bring the two together.)
TEST_F(ContainerExitWatch, ARepeatedOpenOvertakenByTheExitScanBuildsTheWorkspaceAgain) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  const fs::path control = dir_ / "holds";
  fs::create_directories(control);
  // While "hold" names a container: the first state query of it (the exit scan's) notes "first-held" and waits
  // for "release-first"; the second (the repeated open's) notes "second-held", waits for the file that "until"
  // names, and notes "second-answered" once answered. A delete of it notes "delete-begun" before and
  // "delete-ended" after; while "until" names "delete-begun", it goes on only once the second state has answered.
  tools_.add_script("runc", fmt::format(R"sh(C='{0}'
R='{1}'
if [ "$1" = state ] && [ -e "$C/hold" ] && [ "$2" = "$(cat "$C/hold")" ]; then
  if mkdir "$C/first" 2>/dev/null; then
    touch "$C/first-held"
    while [ ! -e "$C/release-first" ]; do sleep 0.05; done
  elif mkdir "$C/second" 2>/dev/null; then
    touch "$C/second-held"
    while [ ! -e "$C/$(cat "$C/until")" ]; do sleep 0.05; done
    "$R" "$@"
    rc=$?
    touch "$C/second-answered"
    exit $rc
  fi
fi
if [ "$1" = delete ] && [ -e "$C/hold" ] && [ "$3" = "$(cat "$C/hold")" ]; then
  touch "$C/delete-begun"
  if [ "$(cat "$C/until")" = delete-begun ]; then
    while [ ! -e "$C/second-answered" ]; do sleep 0.05; done
  fi
  "$R" "$@"
  rc=$?
  touch "$C/delete-ended"
  exit $rc
fi
exec "$R" "$@")sh",
                                        control.native(), testing::host_program("runc").native()));
  START_OR_SKIP(container_args(), container_env());
  relay_->expect("stream-in 1", 20s);
  for (const char* until : {"delete-begun", "delete-ended"}) {
    SCOPED_TRACE(fmt::format("the open's state held until the scan's {}", until));
    for (const auto& entry : fs::directory_iterator(control)) fs::remove_all(entry.path());
    const Uuid ws = Uuid::random_v4();
    const std::string name = "tw-" + ws.to_string();
    const pid_t init = open_owned(ws);
    ASSERT_GT(init, 0);
    std::ofstream(control / "until") << until;
    std::ofstream(control / "hold") << name;

    // The watcher scans every 15 s; its look at the container is held, inside the daemon's 10 s state deadline.
    ASSERT_TRUE(eventually([&] { return fs::exists(control / "first-held"); }, 60s)) << daemon_->output();
    ASSERT_TRUE(end_owned_init(name));
    open_workspace(*relay_, ws);
    ASSERT_TRUE(eventually([&] { return fs::exists(control / "second-held"); }, 8s)) << daemon_->output();
    std::ofstream(control / "release-first").flush();

    EXPECT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
    EXPECT_TRUE(fs::exists(control / "delete-begun")) << "the exit scan did not take the workspace";
    std::vector<std::string> outcomes;
    EXPECT_TRUE(eventually([&] {
      outcomes = audit_outcomes(data_ / "audit.jsonl", ws);
      return outcomes.size() >= 3;
    }, 30s)) << daemon_->output();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"open ok", "exited failed", "open ok"})) << daemon_->output();
    EXPECT_TRUE(daemon_->line({"INFO", "re-open found the container exited; rebuilding it", ws.to_string()}, 1s))
        << daemon_->output();
    // A container runs behind the answer: a new one, not the one that died.
    const pid_t rebuilt = init_pid_of(name);
    EXPECT_GT(rebuilt, 0) << "no container behind the open's answer\n" << daemon_->output();
    if (rebuilt <= 0) continue;
    own_container(name, rebuilt);
    EXPECT_NE(rebuilt, init);
    EXPECT_TRUE(alive(rebuilt));
    heartbeat_where(*relay_, [&](const Beat& b) { return b.lists(ws); });

    fs::remove(control / "hold");
    send_control(*relay_, proto::CloseWorkspace{ws});
    EXPECT_TRUE(eventually([&] { return audit_outcomes(data_ / "audit.jsonl", ws).size() >= 4; }, 60s))
        << daemon_->output();
    EXPECT_EQ(audit_outcomes(data_ / "audit.jsonl", ws).back(), "close ok") << daemon_->output();
  }
  stop_cleanly();
  EXPECT_TRUE(runc_list().empty());
}

}  // namespace
}  // namespace wardend
