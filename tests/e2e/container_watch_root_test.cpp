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
// nothing): either way the container is torn down and audited, and nothing of it runs on, its cgroups gone.
TEST_F(ContainerExitWatch, AContainerThatEndedOrLostItsRuntimeStateIsTornDownAndAudited) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  START_OR_SKIP(container_args(), container_env());
  relay_->expect("stream-in 1", 20s);
  struct Case {
    const char* name;
    bool state_removed;  // else killed through the runtime
    Uuid id = Uuid::random_v4();
    pid_t init = 0;
  };
  std::vector<Case> cases = {{"killed from outside", false}, {"its runtime state removed", true}};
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
    EXPECT_THAT(exited, ElementsAre(fmt::format(
                            R"({{"ts":T,"action":"workspace.exited","workspace":"{}","ok":false,"detail":{{"reason":"container exited underneath the daemon"}}}})",
                            c.id)));
    EXPECT_TRUE(eventually([&] { return !fs::exists(data_ / "bundles" / c.id.to_string()); }, 30s)) << daemon_->output();
    EXPECT_FALSE(alive(c.init)) << "the container's init outlived its teardown";
    EXPECT_THAT(cgroups_named(name), ElementsAre()) << "the container's cgroups outlived its teardown";
    heartbeat_where(*relay_, [&](const Beat& b) { return !b.lists(c.id); });
  }
  EXPECT_TRUE(runc_list().empty());
  stop_cleanly();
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

}  // namespace
}  // namespace wardend
