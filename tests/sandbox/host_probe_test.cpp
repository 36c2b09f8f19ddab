#include "sandbox/host_probe.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wardend::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// The tier choice and doctor both read these answers: each comes from its own probe, run once when first asked
// for, so each caller's warnings come in the order it asks (doctor: resource caps, disk caps, egress; the tier
// choice: disk caps first).
TEST(HostProbe, EachAnswerFromItsOwnProbeOnceInTheOrderAsked) {
  TempDir dir;
  const fs::path tools = dir / "tools", no_tools = dir / "no-tools", delegated = dir / "delegated";
  for (const char* tool : {"ip", "nft"}) {
    fs::create_directories(tools);
    std::ofstream(tools / tool) << "#!/bin/sh\nexit 0\n";
    fs::permissions(tools / tool, fs::perms::owner_all);
  }
  fs::create_directories(no_tools);
  // A cgroup root that delegates memory and pids: the probe finds the ceilings in its probe cgroup.
  const fs::path probe_cgroup = delegated / "tarnwick" / ("probe-" + std::to_string(::getpid()));
  fs::create_directories(probe_cgroup);
  std::ofstream(delegated / "cgroup.controllers") << "memory pids cpu\n";
  std::ofstream(probe_cgroup / "memory.max") << "max\n";
  std::ofstream(probe_cgroup / "pids.max") << "max\n";
  // Under a regular file the bundles directory cannot be made: quotas are unavailable, without a warning.
  std::ofstream(dir / "file") << "in the way";
  const fs::path no_bundles = dir / "file" / "bundles";

  const std::string cgroup_warning = "WARN daemon_sandbox::oci: no cgroup v2 at";
  const std::string quota_warning = "WARN daemon_sandbox::diskquota::linux: project quotas are not available here";
  const std::string egress_warning = "WARN daemon_sandbox::egress: egress shaping needs both `ip` and `nft`";
  struct Answers {
    bool cgroups_unusable, quotas_unavailable, egress_tools_missing;
  };
  struct Row {
    std::string name;
    HostPlaces places;
    fs::path path;
    std::string order;  // c: cgroups, q: quotas, e: egress tools
    Answers expected;
    std::vector<std::string> warnings;  // in this order
  };
  const std::vector<Row> rows = {
      {"nothing to enforce with, doctor's order", {dir / "no-cgroup", dir / "bundles"}, no_tools, "cqe",
       {true, true, true}, {cgroup_warning, quota_warning, egress_warning}},
      {"nothing to enforce with, the tier's order", {dir / "no-cgroup", dir / "bundles"}, no_tools, "qce",
       {true, true, true}, {quota_warning, cgroup_warning, egress_warning}},
      {"delegated cgroups and both tools", {delegated, no_bundles}, tools, "cqe", {false, true, false}, {}},
      {"no cgroups but both tools", {dir / "no-cgroup", no_bundles}, tools, "qce", {true, true, false},
       {cgroup_warning}},
      {"delegated cgroups, no tools", {delegated, no_bundles}, no_tools, "cqe", {false, true, true},
       {egress_warning}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv path({{"PATH", row.path.native()}});
    LogCapture logs("warn");
    HostProbe probe(row.places);
    Answers got{};
    // Asked twice over: the second round answers the same without probing (or warning) again.
    for (int round = 0; round < 2; ++round) {
      for (char which : row.order) {
        if (which == 'c') got.cgroups_unusable = probe.cgroups_unusable();
        if (which == 'q') got.quotas_unavailable = probe.quotas_unavailable();
        if (which == 'e') got.egress_tools_missing = probe.egress_tools_missing();
      }
    }
    if (row.places.bundles_dir == dir / "bundles" && !got.quotas_unavailable) {
      GTEST_SKIP() << "this machine's temporary filesystem enforces project quotas";
    }
    EXPECT_EQ(got.cgroups_unusable, row.expected.cgroups_unusable);
    EXPECT_EQ(got.quotas_unavailable, row.expected.quotas_unavailable);
    EXPECT_EQ(got.egress_tools_missing, row.expected.egress_tools_missing);
    ASSERT_EQ(logs.lines.size(), row.warnings.size());
    for (std::size_t i = 0; i < row.warnings.size(); ++i) {
      EXPECT_NE(logs.lines[i].find(row.warnings[i]), std::string::npos) << logs.lines[i];
    }
  }
}

}  // namespace
}  // namespace wardend::sandbox
