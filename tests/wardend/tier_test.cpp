/*
 * Tests how the daemon picks between the bare process tier and the container tier from its
 * settings, the programs on PATH, fake account files and a fake cgroup root. A fixture builds a
 * temp tree with a bin dir set alone on PATH, a rootfs dir and a plain file. The tests call
 * build_workspace_backend or choose_tier and inspect the returned variant. The table test also
 * captures every logged line and compares them exactly, after dropping time stamps and the quota
 * and egress probes' lines. Further tests cover the per-host container tier lock, the id span
 * check for per-workspace user namespace bases, and port settings.
 */
#include "wardend/tier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "base/error.hpp"
#include "sandbox/process.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown.hpp"

namespace wardend {
namespace {

class TierChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process id so that concurrent runs do not share the tree; TearDown removes it.
    dir = std::filesystem::temp_directory_path() / ("wardend-tier-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "rootfs");
    // A regular file, for tests that need a rootfs that is not a directory.
    std::ofstream(dir / "file") << "x";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void fake_runtime() {
    // An owner-executable script named runc is what lets the choice find a runtime on PATH.
    std::ofstream(dir / "bin" / "runc") << "#!/bin/sh\n";
    std::filesystem::permissions(dir / "bin" / "runc", std::filesystem::perms::owner_all);
  }
  std::filesystem::path dir;
};

// The process tier behind a backend the tier choice built; null for any other tier.
sandbox::ProcessBackend* process_of(const std::shared_ptr<sandbox::WorkspaceBackend>& backend) {
  // The backend holds its tier in a variant; get_if yields null when it holds another tier.
  auto* held = std::get_if<std::shared_ptr<sandbox::ProcessBackend>>(&backend->tier);
  return held != nullptr ? held->get() : nullptr;
}

TEST_F(TierChoice, ProcessTierBranches) {
  // PATH holds only the fixture's bin dir, so a runtime is found only after fake_runtime.
  testing::ScopedEnv env(testing::ScopedEnv::Vars{{"PATH", (dir / "bin").native()}});
  RunSettings s;
  s.workspace_command = std::vector<std::string>{"true"};
  s.workspace_port = FixedPort{9000};

  // With no rootfs and no image cache the process tier is built, keeping the fixed port and the
  // command.
  auto bare = build_workspace_backend(s).backend;  // neither a rootfs nor an image cache
  ASSERT_NE(process_of(bare), nullptr);
  EXPECT_EQ(sandbox::isolation_tier(*bare), proto::IsolationTier::Process);
  EXPECT_EQ(process_of(bare)->ports(), sandbox::PortSource::fixed(9000));
  EXPECT_TRUE(process_of(bare)->command());

  // A rootfs that is a file leads to the process tier even with a runtime on PATH.
  s.workspace_rootfs = dir / "file";  // not a directory
  fake_runtime();
  EXPECT_NE(process_of(build_workspace_backend(s).backend), nullptr);

  s.workspace_rootfs = dir / "rootfs";
  // A directory rootfs still gives the process tier once no runtime is on PATH.
  std::filesystem::remove(dir / "bin" / "runc");  // no runtime
  EXPECT_NE(process_of(build_workspace_backend(s).backend), nullptr);

  fake_runtime();
  // With rootfs and runtime but no command, the backend is still the process tier, its command
  // empty.
  s.workspace_command.reset();  // no command: process tier that refuses every open
  auto refusing = build_workspace_backend(s).backend;
  ASSERT_NE(process_of(refusing), nullptr);
  EXPECT_FALSE(process_of(refusing)->command());

  // Command, directory rootfs, runtime and bundles dir together give the container choice; only
  // the lock path is set on the host.
  s.workspace_command = std::vector<std::string>{"true"};
  s.bundles_dir = dir / "bundles";
  EXPECT_TRUE(std::holds_alternative<ContainerTierChoice>(
      choose_tier(s, TierHost{.container_tier_lock = dir / "container-tier.lock"})));
}

// The container tier belongs to one daemon per host: with its lock held for another data directory, the choice
// fails naming that holder, before any probe of the tier touched the host (no workspace cgroup parent made,
// no decision logged). Once the holder lets go, the tier is chosen and the lock names the new holder.
TEST_F(TierChoice, ContainerTierRefusedWhileAnotherDaemonHoldsTheHost) {
  testing::ScopedEnv env(testing::ScopedEnv::Vars{{"PATH", (dir / "bin").native()}});
  fake_runtime();
  // The cgroup root lists memory and pids, so the tier would get as far as making a workspace
  // cgroup parent if the lock check did not come first.
  std::filesystem::create_directories(dir / "cgroup");
  std::ofstream(dir / "cgroup" / "cgroup.controllers") << "memory pids\n";
  // Account files under etc, the fake cgroup root, and the lock path under run.
  const TierHost host{dir / "etc", dir / "cgroup", dir / "run" / "container-tier.lock"};
  RunSettings s;
  s.data_dir = dir / "second";
  s.workspace_command = std::vector<std::string>{"true"};
  s.workspace_rootfs = dir / "rootfs";
  s.bundles_dir = dir / "second" / "bundles";

  // This same process takes the lock for the "first" data dir, so the expected message names this
  // process's pid.
  std::optional<ContainerTierLock> first(acquire_container_tier_lock(*host.container_tier_lock, dir / "first"));
  {
    testing::LogCapture log;
    // The chain holds exactly one message, so the refusal carries no cause.
    EXPECT_THAT(testing::thrown_chain([&] { choose_tier(s, host); }),
                ::testing::ElementsAre(fmt::format("another wardend (pid {}, data dir {}) runs the container tier of "
                                                   "this host (lock held on {}) — stop it first",
                                                   ::getpid(), (dir / "first").native(),
                                                   host.container_tier_lock->native())));
    // Neither the decision line nor the tarnwick cgroup dir may appear: the lock was checked
    // before any probe.
    EXPECT_FALSE(log.saw("workspaces will run as containers"));
    EXPECT_FALSE(std::filesystem::exists(dir / "cgroup" / "tarnwick"));
  }

  // Dropping the holder releases the lock.
  first.reset();
  auto choice = choose_tier(s, host);
  ASSERT_TRUE(std::holds_alternative<ContainerTierChoice>(choice));
  // The lock file names the new holder's pid and data dir, one per line.
  EXPECT_EQ(testing::file_text(*host.container_tier_lock), fmt::format("{}\n{}\n", ::getpid(), s.data_dir.native()));
}

// The log lines without their time stamps, and without the project-quota and egress-tool probes' own lines
// (this host's answers, checked by those probes' tests).
std::vector<std::string> bare(const testing::LogCapture& log) {
  std::vector<std::string> out;
  // Lines from the diskquota and egress probes depend on this host and are dropped; the rest lose
  // their time stamps.
  for (const auto& line : log.lines) {
    if (line.find("daemon_sandbox::diskquota") != std::string::npos ||
        line.find("daemon_sandbox::egress") != std::string::npos) {
      continue;
    }
    out.push_back(testing::without_time(line));
  }
  return out;
}

// The decision with every line it logs, against fake account files and a fake cgroup root.
TEST(TierDecision, Table) {
  namespace fs = std::filesystem;
  namespace oci = sandbox::oci;
  testing::TempDir dir;
  // Others may pass it, as they may an operator's /var/lib: with --userns the data directory's parents must let
  // the containers' mapped roots through.
  fs::permissions(dir.path(), fs::perms(0711));
  const fs::path data = dir / "data", etc = dir / "etc", cgroups = dir / "cgroup";
  // Logged when the fake cgroup root lists no controllers: the container tier is kept but runs
  // without limits.
  const std::string no_cgroups = "WARN daemon_sandbox::oci: no cgroup v2 at " + cgroups.native() +
                                 "; workspaces will run without limits";
  // The decision line; its three flags come in this order and init=true in every row.
  auto containers = [](std::string_view runtime, bool limits, bool disk, bool userns) {
    return fmt::format(
        "INFO wardend::run: workspaces will run as containers runtime=\"{}\" limits={} disk_limited={} "
        "user_namespace={} init=true",
        runtime, limits, disk, userns);
  };
  const std::string per_workspace =
      "INFO daemon_sandbox::oci: per-workspace userns bases enabled; the operator asserts no directory-service "
      "uid/gid falls in the mapped host id span";
  const std::string refused =
      "WARN daemon_sandbox::oci: DEAMON_USERNS_PER_WORKSPACE was set but a local uid/gid falls inside the "
      "per-workspace id span; using the single shared base instead";
  // Returns a static empty choice when the variant holds another tier, so a row's checks can go on
  // after EXPECT_NE records the failure.
  auto container_of = [](const wardend::TierChoice& c) -> const ContainerTierChoice& {
    static const ContainerTierChoice none;
    const auto* held = std::get_if<ContainerTierChoice>(&c);
    EXPECT_NE(held, nullptr);
    return held != nullptr ? *held : none;
  };

  struct Row {
    std::string name;
    std::vector<std::string> runtimes;  // fake programs on the PATH
    std::function<void(RunSettings&)> setup;
    // A value for DEAMON_USERNS_PER_WORKSPACE, or none to leave it out.
    std::optional<std::string> per_workspace_env;
    // The exact lines expected, in order, after bare() filters the capture.
    std::vector<std::string> lines;
    std::function<void(const wardend::TierChoice&)> check;
  };
  const std::vector<Row> rows = {
      {"image pull alone",
       {"crun", "runc"},
       [&](RunSettings& s) { s.images_dir = data / "images"; },
       std::nullopt,
       {no_cgroups, containers("crun", false, false, false)},
       [&](const wardend::TierChoice& c) {
         // With only an image cache, the rootfs becomes an empty directory created inside it, and
         // crun is taken when both runtimes are on PATH.
         const auto& o = container_of(c).settings;
         EXPECT_EQ(o.rootfs, data / "images" / "default-empty");
         EXPECT_TRUE(fs::is_directory(o.rootfs));
         EXPECT_EQ(o.images_dir, data / "images");
         EXPECT_EQ(o.runtime, oci::RuntimeKind::crun);
         EXPECT_EQ(o.bundles_dir, data / "bundles");
         EXPECT_EQ(o.command, std::vector<std::string>{"true"});
         EXPECT_EQ(o.userns_mode, oci::UsernsMode::off);
         EXPECT_FALSE(o.disk_limit);
         EXPECT_FALSE(o.mount_root);
         EXPECT_TRUE(o.cgroups_unusable);
         EXPECT_TRUE(o.project_quotas_unavailable);
         EXPECT_TRUE(o.egress_tools_missing);  // until egress shaping is built
         EXPECT_TRUE(o.allow_open_net);
       }},
      {"a rootfs that is a file",
       {"crun"},
       [&](RunSettings& s) { s.workspace_rootfs = dir / "file"; },
       std::nullopt,
       {"WARN wardend::run: the configured workspace rootfs is not a directory; falling back to BARE PROCESSES with "
        "no isolation rootfs=\"" + (dir / "file").native() + "\""},
       [](const wardend::TierChoice& c) { EXPECT_TRUE(std::get<ProcessTierChoice>(c).command); }},
      {"a missing rootfs",
       {"crun"},
       [&](RunSettings& s) { s.workspace_rootfs = dir / "missing"; },
       std::nullopt,
       {"WARN wardend::run: the configured workspace rootfs is not a directory; falling back to BARE PROCESSES with "
        "no isolation rootfs=\"" + (dir / "missing").native() + "\""},
       [](const wardend::TierChoice& c) { EXPECT_TRUE(std::holds_alternative<ProcessTierChoice>(c)); }},
      {"runc alone",
       {"runc"},
       [&](RunSettings& s) { s.workspace_rootfs = dir / "rootfs"; },
       std::nullopt,
       {no_cgroups, containers("runc", false, false, false)},
       [&](const wardend::TierChoice& c) {
         // With runc alone on PATH runc is taken, with the given rootfs and no image cache.
         const auto& o = container_of(c).settings;
         EXPECT_EQ(o.runtime, oci::RuntimeKind::runc);
         EXPECT_EQ(o.rootfs, dir / "rootfs");
         EXPECT_FALSE(o.images_dir);
       }},
      {"no workspace command",
       {"crun", "runc"},
       [&](RunSettings& s) {
         // Without a command the process tier is chosen and only the refusal warning is logged,
         // despite a rootfs and two runtimes.
         s.workspace_rootfs = dir / "rootfs";
         s.workspace_command.reset();
       },
       std::nullopt,
       {"WARN wardend::run: no workspace command configured; opens will be refused"},
       [](const wardend::TierChoice& c) { EXPECT_FALSE(std::get<ProcessTierChoice>(c).command); }},
      {"no runtime",
       {},
       [&](RunSettings& s) { s.workspace_rootfs = dir / "rootfs"; },
       std::nullopt,
       {"WARN wardend::run: no OCI runtime found on PATH (looked for crun and runc); running workspaces as BARE "
        "PROCESSES with no isolation"},
       [](const wardend::TierChoice& c) { EXPECT_TRUE(std::holds_alternative<ProcessTierChoice>(c)); }},
      {"per-workspace bases asked in capitals",
       {"runc"},
       [&](RunSettings& s) {
         // "TRUE" in capitals turns per-workspace bases on, with their notice logged before the
         // decision line.
         s.workspace_rootfs = dir / "rootfs";
         s.userns = true;
       },
       "TRUE",
       {no_cgroups, per_workspace, containers("runc", false, false, true)},
       [&](const wardend::TierChoice& c) { EXPECT_EQ(container_of(c).settings.userns_mode, oci::UsernsMode::per_workspace); }},
      {"per-workspace bases asked with yes",
       {"runc"},
       [&](RunSettings& s) {
         // "yes" does not turn per-workspace bases on: the mode stays shared and no notice is
         // logged.
         s.workspace_rootfs = dir / "rootfs";
         s.userns = true;
       },
       "yes",
       {no_cgroups, containers("runc", false, false, true)},
       [&](const wardend::TierChoice& c) { EXPECT_EQ(container_of(c).settings.userns_mode, oci::UsernsMode::shared); }},
      {"per-workspace bases asked without user namespaces",
       {"runc"},
       [&](RunSettings& s) { s.workspace_rootfs = dir / "rootfs"; },
       "1",
       {no_cgroups, containers("runc", false, false, false)},
       [&](const wardend::TierChoice& c) { EXPECT_EQ(container_of(c).settings.userns_mode, oci::UsernsMode::off); }},
      {"a disk limit",
       {"runc"},
       [&](RunSettings& s) {
         // Five gives 5 << 30 bytes and 250000 inodes; the decision logs disk_limited=true while
         // quotas are still reported unavailable.
         s.workspace_rootfs = dir / "rootfs";
         s.disk_limit = disk_limit_for(5);
       },
       std::nullopt,
       {no_cgroups,
        containers("runc", false, true, false)},
       [&](const wardend::TierChoice& c) {
         const auto& o = container_of(c).settings;
         ASSERT_TRUE(o.disk_limit);
         EXPECT_EQ(o.disk_limit->bytes, 5ull << 30);
         EXPECT_EQ(o.disk_limit->inodes, 250000u);
         EXPECT_TRUE(o.project_quotas_unavailable);
       }},
      {"an image cache that cannot be created",
       {"runc"},
       [&](RunSettings& s) {
         // A plain file at the cache path makes both the fallback rootfs and the cache fail with
         // os error 20; those warnings bracket the cgroup warning, and the container tier still
         // keeps the cache path.
         std::ofstream(data / "images") << "in the way";
         s.images_dir = data / "images";
       },
       std::nullopt,
       {"WARN wardend::run: cannot prepare the fallback rootfs error=\"Not a directory (os error 20)\" rootfs=\"" +
            (data / "images" / "default-empty").native() + "\"",
        no_cgroups,
        "WARN wardend::run: cannot create the image cache error=\"Not a directory (os error 20)\" cache=\"" +
            (data / "images").native() + "\"",
        containers("runc", false, false, false)},
       [&](const wardend::TierChoice& c) { EXPECT_EQ(container_of(c).settings.images_dir, data / "images"); }},
      {"a mount root through a symbolic link",
       {"runc"},
       [&](RunSettings& s) {
         s.workspace_rootfs = dir / "rootfs";
         fs::create_directories(dir / "share" / "real");
         fs::create_directory_symlink(dir / "share" / "real", dir / "share" / "link");
         // The mount root is given through a symlink and is stored resolved to its real directory.
         s.workspace_mount_root = dir / "share" / "link";
       },
       std::nullopt,
       {no_cgroups, containers("runc", false, false, false)},
       [&](const wardend::TierChoice& c) { EXPECT_EQ(container_of(c).settings.mount_root, fs::canonical(dir / "share" / "real")); }},
      {"a mount root that does not resolve",
       {"runc"},
       [&](RunSettings& s) {
         s.workspace_rootfs = dir / "rootfs";
         // A mount root that cannot be resolved is dropped with a warning, so no host mounts are
         // offered.
         s.workspace_mount_root = dir / "gone";
       },
       std::nullopt,
       {no_cgroups,
        "WARN wardend::run: the configured mount root does not resolve; host mounts stay DISABLED error=\"No such file "
        "or directory (os error 2)\" root=\"" + (dir / "gone").native() + "\"",
        containers("runc", false, false, false)},
       [&](const wardend::TierChoice& c) { EXPECT_FALSE(container_of(c).settings.mount_root); }},
      {"delegated cgroups and a bundle left on disk",
       {"runc"},
       [&](RunSettings& s) {
         s.workspace_rootfs = dir / "rootfs";
         // The cgroup root lists controllers and a probe dir named by this pid holds memory.max
         // and pids.max, so limits count as usable and no cgroup warning is logged.
         auto probe = cgroups / "tarnwick" / ("probe-" + std::to_string(::getpid()));
         fs::create_directories(probe);
         std::ofstream(cgroups / "cgroup.controllers") << "memory pids cpu\n";
         std::ofstream(probe / "memory.max") << "max\n";
         std::ofstream(probe / "pids.max") << "max\n";
         // A bundle left on disk whose config maps host id 1131072 is expected to mark slot 2 as
         // taken, with one base in the table.
         auto bundle = data / "bundles" / "00000000-0000-4000-8000-000000000001";
         fs::create_directories(bundle);
         std::ofstream(bundle / "config.json") << R"({"linux":{"uidMappings":[{"hostID":1131072}]}})";
       },
       std::nullopt,
       {containers("runc", true, false, false)},
       [&](const wardend::TierChoice& c) {
         const auto& t = container_of(c);
         EXPECT_FALSE(t.settings.cgroups_unusable);
         EXPECT_EQ(t.userns_bases.bases.size(), 1u);
         EXPECT_EQ(t.userns_bases.used_slots, std::set<std::uint32_t>{2});
       }},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from fresh directories, so nothing an earlier row made, such as the cache
    // file or the cgroup probe, carries over.
    fs::remove_all(dir / "bin");
    fs::remove_all(data);
    fs::remove_all(etc);
    fs::remove_all(cgroups);
    fs::remove_all(dir / "share");
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "rootfs");
    fs::create_directories(data);
    fs::create_directories(etc);
    fs::create_directories(cgroups);
    std::ofstream(dir / "file") << "x";
    // Only ids 0 and 65534, below the span the edge test pins, so per-workspace bases are not
    // refused.
    std::ofstream(etc / "passwd") << "root:x:0:0::/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n";
    std::ofstream(etc / "group") << "root:x:0:\n";
    for (const auto& name : row.runtimes) std::ofstream(dir / "bin" / name) << "#!/bin/sh\n";

    RunSettings s;
    s.workspace_command = std::vector<std::string>{"true"};
    s.bundles_dir = data / "bundles";
    // Settings every row shares; the row's setup then changes some of them.
    s.init_path = "/proc/self/exe";
    s.allow_open_net = true;
    row.setup(s);
    // A row without a value hands an empty optional for that variable.
    testing::ScopedEnv env(testing::ScopedEnv::Vars{{"PATH", (dir / "bin").native()},
                                                     {"DEAMON_USERNS_PER_WORKSPACE", row.per_workspace_env}});
    testing::LogCapture log;
    auto choice = choose_tier(s, TierHost{etc, cgroups, dir / "container-tier.lock"});
    // Every line is compared, so an extra or missing warning fails the row.
    EXPECT_EQ(bare(log), row.lines);
    row.check(choice);
  }
}

// The account files decide between per-workspace bases and the shared one, at the edges of the span.
TEST(TierDecision, LocalIdsAtTheEdgesOfTheSpan) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  // Others may pass it, as they may an operator's /var/lib: with --userns the data directory's parents must let
  // the containers' mapped roots through.
  fs::permissions(dir.path(), fs::perms(0711));
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "rootfs");
  std::ofstream(dir / "bin" / "runc") << "#!/bin/sh\n";
  struct Case {
    const char* passwd;
    const char* group;
    sandbox::oci::UsernsMode mode;
  };
  // uid 1000000 and gid 17777215 fall inside the span and force the shared base; uid 17777216 and
  // gid 999999 lie just outside. The span thus runs from 1000000 through 17777215, 16777216 ids.
  const Case cases[] = {
      {"svc:x:1000000:1::/:/bin/false\n", "root:x:0:\n", sandbox::oci::UsernsMode::shared},
      {"svc:x:17777216:1::/:/bin/false\n", "root:x:0:\n", sandbox::oci::UsernsMode::per_workspace},
      {"svc:x:1:1::/:/bin/false\n", "big:x:17777215:\n", sandbox::oci::UsernsMode::shared},
      {"svc:x:1:1::/:/bin/false\n", "big:x:999999:\n", sandbox::oci::UsernsMode::per_workspace},
  };
  testing::ScopedEnv env(testing::ScopedEnv::Vars{{"PATH", (dir / "bin").native()},
                                                   {"DEAMON_USERNS_PER_WORKSPACE", "1"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.passwd << c.group);
    // Each case replaces both account files before the choice.
    std::ofstream(dir / "passwd") << c.passwd;
    std::ofstream(dir / "group") << c.group;
    RunSettings s;
    s.workspace_command = std::vector<std::string>{"true"};
    s.workspace_rootfs = dir / "rootfs";
    s.bundles_dir = dir / "bundles";
    s.userns = true;
    testing::LogCapture log;
    // The temp dir serves as the account file dir, and no-cgroup does not exist.
    auto choice = choose_tier(s, TierHost{dir.path(), dir / "no-cgroup", dir / "container-tier.lock"});
    // The refusal warning is logged exactly when the mode falls back to shared.
    EXPECT_EQ(log.saw("falls inside the per-workspace id span"), c.mode == sandbox::oci::UsernsMode::shared);
    ASSERT_TRUE(std::holds_alternative<ContainerTierChoice>(choice));
    EXPECT_EQ(std::get<ContainerTierChoice>(choice).settings.userns_mode, c.mode);
  }
}

TEST(PortSource, FromSettings) {
  // A default WorkspacePort gives no port source; a fixed port and a range map to their matching
  // sources.
  EXPECT_EQ(port_source_of(WorkspacePort{}), sandbox::PortSource::none());
  EXPECT_EQ(port_source_of(FixedPort{8080}), sandbox::PortSource::fixed(8080));
  EXPECT_EQ(port_source_of(cli::PortRange{9000, 9010}), sandbox::PortSource::range(9000, 9010));
}

}  // namespace
}  // namespace wardend
