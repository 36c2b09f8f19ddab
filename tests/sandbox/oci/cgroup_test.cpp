// The cgroup probe on a fake root: a plain directory standing in for the cgroup v2 mount. A plain file
// system cannot make "memory.max" appear in a new directory, so the usable branch is reached through a probe
// cgroup that the test prepares under the name the probe will use.
#include "sandbox/oci/cgroup.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox::oci {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using wardend::testing::LogCapture;
using wardend::testing::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

const std::string delegation_warning =
    "WARN daemon_sandbox::oci: cgroups are not delegated to this daemon; workspaces will run WITHOUT resource "
    "limits. On systemd, run the daemon in a unit with `Delegate=yes`.";

class CgroupProbe : public ::testing::Test {
 protected:
  fs::path parent() const { return root / "tarnwick"; }
  fs::path probe() const { return parent() / ("probe-" + std::to_string(::getpid())); }
  void v2() { std::ofstream(root / "cgroup.controllers") << "cpu memory pids\n"; }
  std::string quoted(const fs::path& p) const { return "\"" + p.native() + "\""; }

  TempDir root;
};

TEST_F(CgroupProbe, NoCgroupV2CreatesNothing) {
  LogCapture log("debug");
  EXPECT_TRUE(probe_cgroups(root.path()));
  EXPECT_THAT(log.bare(), ElementsAre("WARN daemon_sandbox::oci: no cgroup v2 at " + root.path().native() +
                                      "; workspaces will run without limits"));
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST_F(CgroupProbe, UsableWhenTheProbeCgroupHasTheCeilings) {
  v2();
  fs::create_directories(probe());
  std::ofstream(probe() / "memory.max") << "max\n";
  std::ofstream(probe() / "pids.max") << "max\n";
  LogCapture log("debug");
  EXPECT_FALSE(probe_cgroups(root.path()));
  // The fake probe cgroup holds real files, so its rmdir fails; in cgroupfs it would not.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_THAT(log.bare()[0], HasSubstr("DEBUG daemon_sandbox::oci: could not clean up the probe cgroup error=\""));
  EXPECT_THAT(log.bare()[0], HasSubstr("(os error 39)\" probe=" + quoted(probe())));
  // Each controller was enabled in one truncating write; the last one is what is left.
  EXPECT_EQ(read(root / "cgroup.subtree_control"), "+cpu");
  EXPECT_EQ(read(parent() / "cgroup.subtree_control"), "+cpu");
  EXPECT_TRUE(fs::is_directory(parent()));
}

TEST_F(CgroupProbe, AnUndelegatedRootIsOnlyDebugWhenTheParentIsDelegated) {
  v2();
  fs::create_directories(root / "cgroup.subtree_control");  // no write can succeed, even as root
  fs::create_directories(probe());
  std::ofstream(probe() / "memory.max") << "max\n";
  std::ofstream(probe() / "pids.max") << "max\n";
  LogCapture log("debug");
  EXPECT_FALSE(probe_cgroups(root.path()));
  auto lines = log.bare();
  ASSERT_EQ(lines.size(), 4u);
  const char* controllers[] = {"memory", "pids", "cpu"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(lines[i], MatchesRegex("DEBUG daemon_sandbox::oci: the cgroup root did not delegate this controller "
                                       "error=\"Is a directory \\(os error 21\\)\" controller=\"" +
                                       std::string(controllers[i]) + "\""));
  }
  EXPECT_THAT(lines[3], HasSubstr("could not clean up the probe cgroup"));
}

TEST_F(CgroupProbe, AProbeCgroupWithoutCeilingsIsRemovedAndWarns) {
  v2();
  LogCapture log("debug");
  EXPECT_TRUE(probe_cgroups(root.path()));
  EXPECT_THAT(log.bare(), ElementsAre(delegation_warning + " parent=" + quoted(parent())));
  EXPECT_FALSE(fs::exists(probe()));
  // The fake parent keeps the subtree_control file the probe wrote, so it is not empty and stays, as a
  // parent holding workspace cgroups of an earlier run would.
  EXPECT_TRUE(fs::is_directory(parent()));
}

TEST_F(CgroupProbe, OnlyMemoryMaxIsNotEnough) {
  v2();
  fs::create_directories(probe());
  std::ofstream(probe() / "memory.max") << "max\n";
  LogCapture log("debug");
  EXPECT_TRUE(probe_cgroups(root.path()));
  auto lines = log.bare();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("could not clean up the probe cgroup"));
  EXPECT_EQ(lines[1], delegation_warning + " parent=" + quoted(parent()));
}

TEST_F(CgroupProbe, FailuresToCreateTheParentAndTheProbe) {
  v2();
  {
    std::ofstream(parent()) << "not a directory";
    LogCapture log("debug");
    EXPECT_TRUE(probe_cgroups(root.path()));
    auto lines = log.bare();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], MatchesRegex("WARN daemon_sandbox::oci: cannot create the workspace cgroup parent "
                                       "error=\".* \\(os error [0-9]+\\)\" parent=\".*/tarnwick\""));
    EXPECT_TRUE(fs::is_regular_file(parent()));  // not removed
    fs::remove(parent());
  }
  {
    fs::create_directories(parent());
    std::ofstream(probe()) << "in the way";
    LogCapture log("debug");
    EXPECT_TRUE(probe_cgroups(root.path()));
    auto lines = log.bare();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], MatchesRegex("DEBUG daemon_sandbox::oci: cannot create a probe cgroup "
                                       "error=\".* \\(os error [0-9]+\\)\" probe=\".*/tarnwick/probe-[0-9]+\""));
    EXPECT_EQ(lines[1], delegation_warning + " parent=" + quoted(parent()));
  }
}

}  // namespace
}  // namespace wardend::sandbox::oci
