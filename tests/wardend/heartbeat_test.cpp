/*
 * Runs build_heartbeat to completion on a private io_context for each isolation tier, then checks
 * the fields of the returned heartbeat and how encode_control_message writes them as JSON. The
 * process-tier case checks the daemon's identity, status, tier, version and host metrics. The
 * container-tier case fills the backend's table by hand and checks which workspaces are counted
 * and listed.
 */
#include "wardend/heartbeat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "sandbox/oci/state.hpp"
#include "sandbox/process.hpp"
#include "support/env.hpp"
#include "support/oci_table.hpp"

namespace wardend {
namespace {

TEST(Heartbeat, ProcessTierShape) {
  testing::ScopedEnv env(testing::ScopedEnv::Vars{{"PATH", "/nonexistent"}});  // no nvidia-smi: no GPU figure
  auto process = std::make_shared<sandbox::ProcessBackend>(std::nullopt, std::nullopt, sandbox::PortSource::none());
  sandbox::WorkspaceBackend backend{process};
  auto daemon = Uuid::parse("0d4c8f1e-55a3-4a55-9b1c-1c1f6c7b6b80");
  auto org = proto::OrgId::parse("org_1");
  // Passed by reference: build_heartbeat stores this call's CPU sample here for a later call to
  // compare against, and with nothing stored yet the CPU load comes out as zero.
  std::optional<sandbox::CpuTimes> previous;
  // Two reports, only the first with an id: the heartbeat carries both of them as given, whatever
  // their content.
  std::vector<proto::RuntimeReport> reports(2);
  reports[0].report_id = "a";

  // The coroutine is the io_context's only work, so io.run() returns once it has finished;
  // capturing by reference is sound because run() blocks until then.
  boost::asio::io_context io;
  std::optional<proto::Heartbeat> built;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        built = co_await build_heartbeat(daemon, org, backend, std::filesystem::temp_directory_path(), previous,
                                         reports);
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(built);
  const auto& hb = *built;
  EXPECT_EQ(hb.daemon, daemon);
  EXPECT_EQ(hb.org, org);
  EXPECT_EQ(hb.status, proto::DaemonStatus::online());
  EXPECT_EQ(hb.tier, proto::IsolationTier::Process);
  EXPECT_EQ(hb.version, "0.1.7");
  EXPECT_GT(hb.ts, 1700000000);
  EXPECT_EQ(hb.metrics.cpu_pct, 0.0f);  // no previous sample
  EXPECT_TRUE(previous.has_value());    // ... but now there is one
  EXPECT_GT(hb.metrics.mem_total_bytes, 0u);
  EXPECT_GT(hb.metrics.disk_free_bytes, 0u);
  EXPECT_EQ(hb.metrics.pull_floor_bytes, 42949672960ULL);
  EXPECT_FALSE(hb.metrics.gpu_busy_pct);
  EXPECT_EQ(hb.reports.size(), 2u);
  // A backend with no workspaces still sets the id list, as an empty one, and the JSON below shows
  // it as [] rather than leaving the key out.
  ASSERT_TRUE(hb.running_workspace_ids);
  EXPECT_TRUE(hb.running_workspace_ids->empty());

  auto json = proto::encode_control_message(proto::ControlMessage{hb});
  // The encoding writes "op" first and the daemon id right after it.
  EXPECT_THAT(json, ::testing::StartsWith("{\"op\":\"heartbeat\",\"daemon\":\"0d4c8f1e-55a3-4a55-9b1c-1c1f6c7b6b80\""));
  EXPECT_THAT(json, ::testing::HasSubstr("\"status\":{\"state\":\"online\"},\"tier\":\"process\",\"version\":\"0.1.7\""));
  EXPECT_THAT(json, ::testing::HasSubstr("\"running_workspace_ids\":[]"));
}

// The container tier says so and lists its live workspaces alone: one still opening is neither listed nor
// counted.
TEST(Heartbeat, ContainerTierListsLiveWorkspaces) {
  testing::ScopedEnv env(testing::ScopedEnv::Vars{{"PATH", "/nonexistent"}});
  // The table is filled directly by place_in_table, so no runtime is started and the default
  // settings are enough.
  auto backend = sandbox::make_oci_backend(sandbox::oci::OciSettings{}, sandbox::oci::UsernsBaseTable{});
  auto live = Uuid::parse("00000000-0000-4000-8000-000000000001");
  auto opening = Uuid::parse("00000000-0000-4000-8000-000000000002");
  auto& tier = *std::get<std::shared_ptr<sandbox::oci::OciBackend>>(backend->tier);
  testing::place_in_table(tier, live, {"live"});
  testing::place_in_table(tier, opening, {"opening"});
  std::optional<sandbox::CpuTimes> previous;
  boost::asio::io_context io;
  std::optional<proto::Heartbeat> built;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        built = co_await build_heartbeat(Uuid::parse("0d4c8f1e-55a3-4a55-9b1c-1c1f6c7b6b80"),
                                         proto::OrgId::parse("org_1"), *backend,
                                         std::filesystem::temp_directory_path(), previous, {});
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->tier, proto::IsolationTier::Container);
  // The workspace in state "opening" is left out of both the count and the id list.
  EXPECT_EQ(built->metrics.running_workspaces, 1u);
  ASSERT_TRUE(built->running_workspace_ids);
  EXPECT_EQ(*built->running_workspace_ids, std::vector<Uuid>{live});
  auto json = proto::encode_control_message(proto::ControlMessage{*built});
  EXPECT_THAT(json, ::testing::HasSubstr("\"tier\":\"container\""));
  EXPECT_THAT(json, ::testing::HasSubstr("\"running_workspace_ids\":[\"00000000-0000-4000-8000-000000000001\"]"));
}

}  // namespace
}  // namespace wardend
