// The running daemon's watch over its containers: a container that ends underneath it (killed from outside) is
// seen by the exit watcher, torn down like a close, and audited, with no close asked for.
#include "e2e/container_fixture.hpp"
#include "support/require.hpp"

namespace wardend {
namespace {

// A suite of its own: the fixture class of another file is another class.
class ContainerExitWatch : public ContainerRunE2e {};

TEST_F(ContainerExitWatch, AContainerKilledFromOutsideIsTornDownAndAudited) {
  if (testing::ran_in_private_runc_namespace()) return;
  if (!testing::require(testing::root, testing::program("runc"))) return;
  START_OR_SKIP(container_args(), container_env());
  relay_->expect("stream-in 1", 20s);
  Uuid ws = Uuid::random_v4();
  open_workspace(*relay_, ws);
  ASSERT_EQ(opened_reply(*relay_, ws, 60s), ok_reply(ws)) << daemon_->output();
  heartbeat_where(*relay_, [&](const Beat& b) { return b.lists(ws); });

  auto killed = testing::run_capture({testing::host_program("runc").native(), "kill", "tw-" + ws.to_string(), "KILL"});
  ASSERT_EQ(killed.status, 0) << killed.err;
  // The watcher scans every 15 s; the teardown follows its scan.
  EXPECT_TRUE(eventually([&] { return runc_list().empty(); }, 90s)) << daemon_->output();
  EXPECT_TRUE(eventually([&] { return !fs::exists(data_ / "bundles" / ws.to_string()); }, 30s)) << daemon_->output();
  std::vector<std::string> exited;
  EXPECT_TRUE(eventually([&] {
    exited.clear();
    for (const auto& line : audit_lines(data_ / "audit.jsonl")) {
      if (line.find(R"("action":"workspace.exited")") != std::string::npos) exited.push_back(audit_shape(line));
    }
    return !exited.empty();
  }, 30s)) << daemon_->output();
  EXPECT_THAT(exited, ElementsAre(fmt::format(
                          R"({{"ts":T,"action":"workspace.exited","workspace":"{}","ok":false,"detail":{{"reason":"container exited underneath the daemon"}}}})",
                          ws)));
  heartbeat_where(*relay_, [&](const Beat& b) { return !b.lists(ws); });
  stop_cleanly();
}

}  // namespace
}  // namespace wardend
