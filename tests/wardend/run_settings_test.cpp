#include "wardend/run_settings.hpp"

#include "base/clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace wardend {
namespace {

using ::testing::HasSubstr;

TEST(RunSettings, DiskLimitScalesAndSaturates) {
  EXPECT_FALSE(disk_limit_for(0));
  EXPECT_EQ(disk_limit_for(1), (DiskLimit{1073741824, 50000}));
  EXPECT_EQ(disk_limit_for(UINT64_MAX), (DiskLimit{UINT64_MAX, UINT64_MAX}));
  EXPECT_EQ(disk_limit_for(1ull << 34), (DiskLimit{UINT64_MAX, (1ull << 34) * 50000}));
}

TEST(RunSettings, OverlapIsByPathComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  const Case cases[] = {
      {"/srv/data", "/srv/database", false}, {"/srv/data", "/srv/data", true},  {"/srv", "/srv/data/x", true},
      {"/srv/data/x", "/srv", true},         {"/", "/anything", true},          {"/a/b", "/a/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " vs " << c.b;
}

class MountRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("wardend-mountroot-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "share");
    std::filesystem::create_directory_symlink(dir / "data", dir / "alias");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

std::string failure_of(const std::filesystem::path& root, const std::filesystem::path& data) {
  try {
    check_mount_root(root, data);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST_F(MountRoot, RefusesOverlapsAndUnresolvableRoots) {
  EXPECT_EQ(failure_of(dir / "share", dir / "data"), "");
  for (const auto& root : {dir / "data", dir / "alias", dir / "data" / ".", dir}) {
    auto text = failure_of(root, dir / "data" / "inner");
    EXPECT_THAT(text, HasSubstr("refusing to start: --workspace-mount-root " + (root == dir ? dir : dir / "data").native() +
                                " overlaps the data dir"))
        << root;
    EXPECT_THAT(text, HasSubstr("Point --workspace-mount-root at a separate host tree."));
  }
  EXPECT_THAT(failure_of(dir / "missing", dir / "data"), HasSubstr("cannot be resolved"));
}

TEST_F(MountRoot, SettingsCarryThePathsAsPassed) {
  cli::Run run;
  run.relay_url = "wss://relay.example";
  run.data_dir = dir / "data";
  run.workspace_mount_root = dir / "share";
  run.workspace_runtime = dir / "rt";
  run.workspace_command = std::vector<std::string>{"ignored"};
  run.workspace_port = 8080;
  run.workspace_port_range = cli::PortRange{9000, 9001};
  run.workspace_disk_gb = 0;
  run.enable_image_pull = true;
  run.data_idle_secs = 0;
  run.heartbeat_secs = 0;
  auto s = build_run_settings(run, std::make_shared<ReportQueue>());
  EXPECT_EQ(s.data_dir, dir / "data");
  EXPECT_EQ(s.workspace_mount_root, dir / "share");
  EXPECT_EQ(s.bundles_dir, dir / "data" / "bundles");
  EXPECT_EQ(s.images_dir, dir / "data" / "images");
  EXPECT_EQ(s.workspace_command, (std::vector<std::string>{(dir / "rt" / "start.sh").native()}));
  EXPECT_EQ(std::get<cli::PortRange>(s.workspace_port), (cli::PortRange{9000, 9001}));
  EXPECT_FALSE(s.disk_limit);
  EXPECT_FALSE(s.data_idle_timeout);
  EXPECT_EQ(s.heartbeat_interval.count(), 0);
  EXPECT_TRUE(s.init_path);
  EXPECT_TRUE(s.local_socket);
  EXPECT_FALSE(s.userns);
}

// Durations from the command line are whole seconds up to 2^64 - 1; past what the clock can hold they mean
// "never", not a wrapped value that fires at once.
TEST_F(MountRoot, HugeDurationsMeanNever) {
  struct Case {
    std::uint64_t secs;
    std::int64_t heartbeat;                 // seconds
    std::optional<std::int64_t> idle;       // seconds; nullopt: no idle cap
  };
  const std::int64_t never = clock::longest_wait.count();
  const Case cases[] = {
      {0, 0, std::nullopt},
      {1, 1, 1},
      {86400, 86400, 86400},
      {static_cast<std::uint64_t>(never), never, never},
      {static_cast<std::uint64_t>(never) + 1, never, std::nullopt},
      {18446744073ull, never, std::nullopt},
      {9223372036854775807ull, never, std::nullopt},
      {18446744073709551615ull, never, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    cli::Run run;
    run.relay_url = "wss://relay.example";
    run.data_dir = dir / "data";
    run.heartbeat_secs = c.secs;
    run.data_idle_secs = c.secs;
    auto s = build_run_settings(run, std::make_shared<ReportQueue>());
    EXPECT_EQ(s.heartbeat_interval.count(), c.heartbeat);
    ASSERT_EQ(s.data_idle_timeout.has_value(), c.idle.has_value());
    if (c.idle) {
      EXPECT_EQ(s.data_idle_timeout->count(), *c.idle);
    }
    // Whatever the setting, a deadline computed from it lies in the future.
    auto now = clock::Steady::now();
    EXPECT_GE(clock::saturating_add(now, s.heartbeat_interval), now);
  }
}

}  // namespace
}  // namespace wardend
