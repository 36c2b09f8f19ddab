/*
 * Checks the daemon's run settings. It covers disk limits derived from a gigabyte count and path
 * overlap by whole components. It also covers the start-up refusal of a workspace mount root that
 * overlaps the data dir, the rootfs or the executable's directory, or that sits on a kernel file
 * system. Finally it checks how command-line options become settings, including durations too
 * large for the clock. The `MountRoot` fixture builds a temporary tree with symlinked aliases, and
 * `failure_of` turns the thrown Error into text so table rows can compare refusals.
 */
#include "wardend/run_settings.hpp"

#include "base/clock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace wardend {
namespace {

using ::testing::HasSubstr;

// Zero gigabytes means no limit. One gigabyte is 2^30 bytes, and the second field grows by 50000
// per gigabyte. At 2^34 gigabytes the byte count would reach 2^64, so it saturates while the
// second field still fits; at UINT64_MAX both saturate.
TEST(RunSettings, DiskLimitScalesAndSaturates) {
  EXPECT_FALSE(disk_limit_for(0));
  EXPECT_EQ(disk_limit_for(1), (DiskLimit{1073741824, 50000}));
  EXPECT_EQ(disk_limit_for(UINT64_MAX), (DiskLimit{UINT64_MAX, UINT64_MAX}));
  EXPECT_EQ(disk_limit_for(1ull << 34), (DiskLimit{UINT64_MAX, (1ull << 34) * 50000}));
}

// Paths overlap only when one equals the other or lies within it by whole components, so /srv/data
// and /srv/database do not.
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
    // Naming the tree by process id keeps test processes running at the same time from sharing it.
    dir = std::filesystem::temp_directory_path() / ("wardend-mountroot-" + std::to_string(::getpid()));
    for (const char* sub : {"data", "share", "rootfs/srv", "bin/sub"}) std::filesystem::create_directories(dir / sub);
    // The aliases let rows name the same directory by another spelling, so a refusal must come
    // from the resolved path.
    std::filesystem::create_directory_symlink(dir / "data", dir / "alias");
    std::filesystem::create_directory_symlink(dir / "rootfs", dir / "rootfs-alias");
    std::filesystem::create_directory_symlink(dir / "bin", dir / "bin-alias");
  }
  // remove_all deletes the symlinks themselves without following them into their targets.
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

// An empty string means the root was accepted. Only Error is caught, so any other exception fails
// the test.
std::string failure_of(const std::filesystem::path& root, const std::filesystem::path& data,
                       const std::optional<std::filesystem::path>& rootfs = std::nullopt,
                       const std::optional<std::filesystem::path>& executable = std::nullopt) {
  try {
    check_mount_root(root, data, rootfs, executable);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Each place a mount root may not hold or lie within, in every spelling: the refusal names the resolved mount
// root and the resolved place.
TEST_F(MountRoot, RefusesOverlapsAndUnresolvableRoots) {
  struct Row {
    std::string name;
    std::filesystem::path root;
    std::optional<std::filesystem::path> rootfs;
    std::optional<std::filesystem::path> executable;
    std::string refusal;  // after "refusing to start: --workspace-mount-root "; empty: accepted
  };
  // The data dir passed below is data/inner, which SetUp never creates. Refusals still name it in
  // full, and a root of dir/data overlaps it by holding it.
  const auto data = dir / "data";
  const auto rootfs = dir / "rootfs";
  const auto program = dir / "bin/wardend";
  const std::string data_text = " overlaps the data dir " + (data / "inner").native() + ".";
  const std::string rootfs_text = " overlaps the workspace rootfs " + rootfs.native() + ".";
  const std::string program_text = " overlaps " + (dir / "bin").native() + ", the directory of the daemon's own executable.";
  // Each alias row resolves to the same refusal as its target, whether the alias is given as root
  // or as rootfs. A rootfs that cannot be resolved counts as no overlap, and with no rootfs and no
  // executable known, even dir/bin is accepted.
  const std::vector<Row> rows = {
      {"a separate tree", dir / "share", rootfs, program, ""},
      {"the data dir", dir / "data", rootfs, program, data.native() + data_text},
      {"the data dir through a link", dir / "alias", rootfs, program, data.native() + data_text},
      {"the data dir with a dot", dir / "data" / ".", rootfs, program, data.native() + data_text},
      {"an ancestor of the data dir", dir, rootfs, program, dir.native() + data_text},
      {"the rootfs", rootfs, rootfs, program, rootfs.native() + rootfs_text},
      {"the rootfs named through a link", rootfs, dir / "rootfs-alias", program, rootfs.native() + rootfs_text},
      {"within the rootfs", rootfs / "srv", rootfs, program, (rootfs / "srv").native() + rootfs_text},
      {"the directory of the executable", dir / "bin", rootfs, program, (dir / "bin").native() + program_text},
      {"that directory through a link", dir / "bin-alias", rootfs, program, (dir / "bin").native() + program_text},
      {"within that directory", dir / "bin/sub", rootfs, program, (dir / "bin/sub").native() + program_text},
      {"a rootfs that does not resolve is no overlap", dir / "share", dir / "share/gone", program, ""},
      {"no rootfs and no executable known", dir / "bin", std::nullopt, std::nullopt, ""},
      {"/proc", "/proc", rootfs, program, "/proc is on proc, a kernel file system."},
      {"a directory of /proc", "/proc/sys/kernel", rootfs, program, "/proc/sys/kernel is on proc, a kernel file system."},
      {"a directory of /sys", "/sys/kernel", rootfs, program, "/sys/kernel is on sysfs, a kernel file system."},
      {"/dev/pts", "/dev/pts", rootfs, program, "/dev/pts is on devpts, a kernel file system."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto text = failure_of(row.root, data / "inner", row.rootfs, row.executable);
    if (row.refusal.empty()) {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_THAT(text, HasSubstr("refusing to start: --workspace-mount-root " + row.refusal));
    // Every refusal ends with the same advice after the reason.
    EXPECT_THAT(text, HasSubstr("Point --workspace-mount-root at a separate host tree."));
  }
  // Unlike an unresolvable rootfs, a mount root that cannot be resolved is refused.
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
  // The data and mount-root paths come back exactly as passed, and the bundles and images dirs sit
  // under the data dir.
  auto s = build_run_settings(run, std::make_shared<ReportQueue>());
  EXPECT_EQ(s.data_dir, dir / "data");
  EXPECT_EQ(s.workspace_mount_root, dir / "share");
  EXPECT_EQ(s.bundles_dir, dir / "data" / "bundles");
  EXPECT_EQ(s.images_dir, dir / "data" / "images");
  // With a workspace runtime set, the command becomes that runtime's start.sh, and the listed
  // command is dropped.
  EXPECT_EQ(s.workspace_command, (std::vector<std::string>{(dir / "rt" / "start.sh").native()}));
  EXPECT_EQ(std::get<cli::PortRange>(s.workspace_port), (cli::PortRange{9000, 9001}));
  // A zero disk size gives no disk limit, and a zero idle time gives no idle timeout, while a zero
  // heartbeat stays zero.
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
  // The longest wait the clock can hold, in seconds; every larger request is treated as this or as
  // no cap.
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
    // Past that longest wait the heartbeat clamps to it, while the idle timeout disappears
    // altogether.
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
