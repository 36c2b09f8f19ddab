// The tier choice of the built binary: `wardend run` with a PATH of the test's making (fake crun and runc,
// the real unshare), what it logs before "daemon starting", the tier its heartbeat reports, and an orderly
// stop. Nothing here runs a container; the fakes are only found, never executed. As root each daemon has a
// private runtime state directory, so its leftover sweep never meets the containers of tests beside it.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/relay_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/daemon.hpp"

namespace wardend {
namespace {

namespace fs = std::filesystem;
using testing::RelayPeer;
using testing::TempDir;
using testing::Daemon;
using namespace std::chrono_literals;

constexpr const char* org = "org-tier";

const std::string bin = WARDEND_BINARY;

std::string containers(std::string_view runtime, bool disk, bool userns) {
  return fmt::format(
      "INFO wardend::run: workspaces will run as containers runtime=\"{}\" limits=false disk_limited={} "
      "user_namespace={} init=true",
      runtime, disk, userns);
}

// This host's cgroup, project-quota and egress-tool probes log their own lines between the tier's; they are
// checked by the probes' tests and left out here, and `limits` is what the cgroup probe found on this host.
std::vector<std::string> without_probe_lines(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& l) {
    return l.find("cgroup") != std::string::npos || l.find("daemon_sandbox::diskquota") != std::string::npos ||
           l.find("daemon_sandbox::egress") != std::string::npos;
  });
  if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
    for (auto& l : lines) {
      if (auto at = l.find(" limits=true "); at != std::string::npos) l.replace(at, 13, " limits=false ");
    }
  }
  return lines;
}

TEST(TierChoiceOfTheBinary, Table) {
  struct Row {
    std::string name;
    std::vector<std::string> runtimes;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;
    std::string tier;
  };
  TempDir dir;
  // Others may pass it, as they may an operator's /var/lib: with --userns the data directory's parents must let
  // the containers' mapped roots through.
  fs::permissions(dir.path(), fs::perms(0711));
  const fs::path file = dir / "not-a-dir";
  std::ofstream(file) << "x";
  fs::create_directories(dir / "rootfs");
  const std::vector<std::string> command = {"--workspace-command", "true"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), command.begin(), command.end());
    return more;
  };
  const std::string per_workspace =
      "INFO daemon_sandbox::oci: per-workspace userns bases enabled; the operator asserts no directory-service "
      "uid/gid falls in the mapped host id span";

  const std::vector<Row> rows = {
      {"image pull alone", {"crun", "runc"}, with({"--enable-image-pull"}), {},
       {containers("crun", false, false)}, "container"},
      {"a rootfs that is a plain file", {"crun"}, with({"--workspace-rootfs", file.native()}), {},
       {"WARN wardend::run: the configured workspace rootfs is not a directory; falling back to BARE PROCESSES with "
        "no isolation rootfs=\"" + file.native() + "\""},
       "process"},
      {"runc alone", {"runc"}, with({"--workspace-rootfs", (dir / "rootfs").native()}), {},
       {containers("runc", false, false)}, "container"},
      {"a runtime but no command", {"crun", "runc"}, {"--workspace-rootfs", (dir / "rootfs").native()}, {},
       {"WARN wardend::run: no workspace command configured; opens will be refused"}, "process"},
      {"no runtime", {}, with({"--workspace-rootfs", (dir / "rootfs").native()}), {},
       {"WARN wardend::run: no OCI runtime found on PATH (looked for crun and runc); running workspaces as BARE "
        "PROCESSES with no isolation"},
       "process"},
      {"neither a rootfs nor image pull", {"crun"}, command, {},
       {"WARN wardend::run: neither a workspace rootfs nor an image cache is configured; running workspaces as BARE "
        "PROCESSES with no isolation. Pass --workspace-rootfs or --enable-image-pull to use the container tier."},
       "process"},
      {"per-workspace bases in capitals", {"runc"},
       with({"--workspace-rootfs", (dir / "rootfs").native(), "--userns"}),
       {{"DEAMON_USERNS_PER_WORKSPACE", "TRUE"}}, {per_workspace, containers("runc", false, true)}, "container"},
      {"per-workspace bases asked with yes", {"runc"},
       with({"--workspace-rootfs", (dir / "rootfs").native(), "--userns"}),
       {{"DEAMON_USERNS_PER_WORKSPACE", "yes"}}, {containers("runc", false, true)}, "container"},
      {"per-workspace bases asked with 2", {"runc"},
       with({"--workspace-rootfs", (dir / "rootfs").native(), "--userns"}),
       {{"DEAMON_USERNS_PER_WORKSPACE", "2"}}, {containers("runc", false, true)}, "container"},
      {"per-workspace bases without --userns", {"runc"}, with({"--workspace-rootfs", (dir / "rootfs").native()}),
       {{"DEAMON_USERNS_PER_WORKSPACE", "1"}}, {containers("runc", false, false)}, "container"},
      {"a disk limit", {"runc"}, with({"--workspace-rootfs", (dir / "rootfs").native(), "--workspace-disk-gb", "3"}),
       {},
       {containers("runc", true, false)},
       "container"},
  };

  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir / fmt::format("bin-{}", n), data = dir / fmt::format("data-{}", n);
    ++n;
    fs::create_directories(path);
    for (const auto& name : row.runtimes) std::ofstream(path / name) << "#!/bin/sh\nexit 1\n";
    // The user-namespace probe runs "unshare --user true", both found on this PATH.
    fs::create_symlink("/usr/bin/unshare", path / "unshare");
    fs::create_symlink("/bin/true", path / "true");
    testing::write_enrolled_state(data, org);
    RelayPeer relay({"-org", org});
    std::vector<std::string> argv = {bin,           "run", "--relay-url", "ws://" + relay.address(), "--data-dir",
                                     data.native(), "--heartbeat-secs", "1"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto env = row.env;
    env["PATH"] = path.native();
    Daemon daemon(argv, {.env = env, .log = std::nullopt, .private_runtime_state = true});
    ASSERT_TRUE(daemon.line({"daemon starting"}, 30s)) << daemon.output();
    EXPECT_EQ(without_probe_lines(daemon.start_lines()), row.lines) << daemon.output();
    if (row.name == "image pull alone") {
      EXPECT_TRUE(fs::is_directory(data / "images" / "default-empty"));
    }
    std::string beat = relay.expect(R"(control event {"op":"heartbeat")", std::chrono::seconds(20));
    EXPECT_THAT(beat, ::testing::HasSubstr(R"("tier":")" + row.tier + "\"")) << daemon.output();
    EXPECT_EQ(daemon.stop(), (process::ExitStatus{0, 0})) << daemon.output();
    EXPECT_TRUE(daemon.line({"every workspace closed; the daemon is stopping"}, 1s)) << daemon.output();
  }
}

}  // namespace
}  // namespace wardend
