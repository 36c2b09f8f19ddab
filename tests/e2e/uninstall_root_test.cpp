// `wardend uninstall` through the built binary: what it says, what it removes (the data directory and
// nothing beside it), and its refusal while another process holds the data directory. Needs root: each run
// has a network and mount namespace of its own with empty tmpfs over /run and /sys/fs/cgroup, so the sweep it
// runs before the removal sees no container, veth, nft table, netns handle or cgroup of this host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "wardend/lock.hpp"

namespace wardend {
namespace {

using ::testing::HasSubstr;
using testing::run_capture;
using testing::TempDir;

const std::string bin = WARDEND_BINARY;

testing::RunResult uninstall(const std::filesystem::path& data_dir, bool yes) {
  std::vector<std::string> argv{"unshare", "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /sys/fs/cgroup && exec \"$@\"",
                                "sh", bin, "uninstall", "--data-dir", data_dir.string()};
  if (yes) argv.emplace_back("--yes");
  return run_capture(argv, {{"WARDEND_LOG", ""}, {"XDG_RUNTIME_DIR", std::nullopt}});
}

// A data directory as an earlier run leaves it, with a neighbour that is not the daemon's.
std::filesystem::path seed_state(const TempDir& home) {
  auto data = home / "wardend";
  std::filesystem::create_directories(data / "bundles" / "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d" / "rootfs");
  std::filesystem::create_directories(data / "images" / "staging-x");
  std::ofstream(data / "identity.key") << "seed";
  std::ofstream(data / "state.json") << "{}";
  std::ofstream(data / "audit.jsonl") << "{}\n";
  std::ofstream(home / "neighbour") << "not the daemon's";
  return data;
}

TEST(Uninstall, MissingDataDirIsNothingToRemove) {
  TempDir home;
  auto data = home / "absent";
  auto r = uninstall(data, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "nothing to remove: " + data.string() + " does not exist\n");
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(Uninstall, WithoutYesOnlyTells) {
  TempDir home;
  auto data = seed_state(home);
  auto r = uninstall(data, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "would remove all daemon state under " + data.string() +
                       "\nalso tears down any running workspace containers, veths and cgroups\n"
                       "re-run with --yes to actually delete it\n");
  EXPECT_TRUE(std::filesystem::exists(data / "identity.key"));
  EXPECT_FALSE(std::filesystem::exists(data / "wardend.lock"));  // nothing was locked
}

TEST(Uninstall, WithYesRemovesTheDataDirAndNothingElse) {
  TempDir home;
  auto data = seed_state(home);
  auto r = uninstall(data, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tearing down any running workspace state...\nremoved all daemon state under " + data.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_TRUE(std::filesystem::exists(home / "neighbour"));
}

TEST(Uninstall, RefusedWhileTheDataDirIsHeld) {
  TempDir home;
  auto data = seed_state(home);
  auto held = acquire_data_dir_lock(data);
  auto r = uninstall(data, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("refusing to uninstall while a wardend is running for this data dir — stop it first"));
  EXPECT_THAT(r.err, HasSubstr("another wardend is already running for"));
  EXPECT_TRUE(std::filesystem::exists(data / "identity.key"));
}

// The sweep takes every container-tier object of the host for a leftover, whichever data directory made it:
// while another daemon holds the container tier's host lock, `uninstall --yes` still removes its own data
// directory but sweeps nothing and says why. The objects stand in for that daemon's: a veth and a netns handle
// of the daemon's naming in the run's own namespaces; the lock is held by the shell the binary runs under.
TEST(Uninstall, SweepsOnlyWhileNoDaemonRunsTheContainerTier) {
  struct Case {
    const char* name;
    std::string hold;  // shell lines run before the binary
    std::string first_line;
    std::string kept;  // what the script finds left after the run
  };
  const std::string lock = "/run/wardend/container-tier.lock";
  const std::vector<Case> cases = {
      {"held by another daemon",
       "mkdir -p /run/wardend && printf '4242\\n/srv/other data\\n' > " + lock + " && exec 9<" + lock +
           " && flock -n 9 && ",
       "leaving workspace state alone: another wardend (pid 4242, data dir /srv/other data) runs the container tier "
       "of this host (lock held on " + lock + ") — stop it first\n",
       "veth kept\nhandle kept\n"},
      {"free", "", "tearing down any running workspace state...\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto data = seed_state(home);
    const std::string script =
        "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /sys/fs/cgroup && ip link add twv9 type veth peer name "
        "twp9 && mkdir -p /run/netns && touch /run/netns/tw9 && " + c.hold +
        "{ \"$@\" 9<&-; status=$?; }; ip link show twv9 >/dev/null 2>&1 && echo veth kept; "
        "test -e /run/netns/tw9 && echo handle kept; exit $status";
    auto r = run_capture({"unshare", "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh",
                          bin, "uninstall", "--data-dir", data.string(), "--yes"},
                         {{"WARDEND_LOG", ""}, {"XDG_RUNTIME_DIR", std::nullopt}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.first_line + "removed all daemon state under " + data.string() + "\n" + c.kept) << r.err;
    EXPECT_FALSE(std::filesystem::exists(data));
  }
}

}  // namespace
}  // namespace wardend
