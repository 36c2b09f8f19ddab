// The cgroup probe against the kernel's own cgroup file systems: this host's /sys/fs/cgroup as it is, and a
// cgroup2 mount put over it in a private mount namespace, so nothing outside the test's child sees the mount.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "sandbox/oci/cgroup.hpp"
#include "support/log_capture.hpp"
#include "support/require.hpp"

#ifndef CGROUP2_SUPER_MAGIC
#define CGROUP2_SUPER_MAGIC 0x63677270
#endif

namespace wardend::sandbox::oci {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using wardend::testing::LogCapture;

bool is_cgroup2(const char* path) {
  struct statfs st {};
  return ::statfs(path, &st) == 0 && st.f_type == CGROUP2_SUPER_MAGIC;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CgroupProbeHost, WithoutCgroupV2AtTheRootItWarns) {
  if (is_cgroup2("/sys/fs/cgroup") || fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
    GTEST_SKIP() << "this host has cgroup v2 at /sys/fs/cgroup";
  }
  LogCapture log("debug");
  EXPECT_TRUE(probe_cgroups());
  EXPECT_THAT(log.bare(), ElementsAre("WARN daemon_sandbox::oci: no cgroup v2 at /sys/fs/cgroup; workspaces will "
                                      "run without limits"));
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/tarnwick"));
}

// What the child tells the test: its answer and its log lines.
struct ChildProbe {
  int status = -1;  // 0: usable, 1: unusable, 2 and up: the child could not set up (message in `lines`)
  std::vector<std::string> lines;
  bool parent_before = false;
  bool parent_after = false;
  std::string controllers;
};

ChildProbe probe_in_private_mount_namespace() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    auto say = [&](const std::string& text) {
      std::string line = text + "\n";
      (void)!::write(pipe_fds[1], line.data(), line.size());
    };
    // Where /sys/fs/cgroup already is the cgroup2 hierarchy (a pure v2 host) the kernel refuses a second mount
    // on it (EBUSY), and the one there is what the probe would see anyway.
    bool v2_already = is_cgroup2("/sys/fs/cgroup");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        (!v2_already && ::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0)) {
      say(std::string("setup failed: ") + std::strerror(errno));
      ::_exit(2);
    }
    say(std::string("controllers ") + read("/sys/fs/cgroup/cgroup.controllers"));
    bool before = fs::exists("/sys/fs/cgroup/tarnwick");
    say(std::string("before ") + (before ? "1" : "0"));
    bool unusable = false;
    std::vector<std::string> lines;
    {
      LogCapture log("debug");
      unusable = probe_cgroups();
      lines = log.lines;
    }
    say(std::string("after ") + (fs::exists("/sys/fs/cgroup/tarnwick") ? "1" : "0"));
    for (auto line : lines) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      say("log " + line);
    }
    if (!unusable && !before) ::rmdir("/sys/fs/cgroup/tarnwick");  // the test's own parent, empty again
    ::_exit(unusable ? 1 : 0);
  }
  ::close(pipe_fds[1]);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildProbe out;
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::size_t at = 0;
  while (at < all.size()) {
    auto end = all.find('\n', at);
    std::string line = all.substr(at, end - at);
    at = end == std::string::npos ? all.size() : end + 1;
    if (line.empty()) continue;
    if (line.starts_with("log ")) {
      out.lines.push_back(line.substr(4));
    } else if (line.starts_with("before ")) {
      out.parent_before = line == "before 1";
    } else if (line.starts_with("after ")) {
      out.parent_after = line == "after 1";
    } else if (line.starts_with("controllers ")) {
      out.controllers += line.substr(12) + " ";
    } else {
      out.lines.push_back(line);
    }
  }
  return out;
}

TEST(CgroupProbeHost, ACgroup2RootWithoutDelegatedControllers) {
  if (!testing::require(testing::root)) return;
  auto r = probe_in_private_mount_namespace();
  ASSERT_LT(r.status, 2) << ::testing::PrintToString(r.lines);
  if (r.parent_before) GTEST_SKIP() << "a workspace cgroup parent already exists on this host's cgroup2 hierarchy";
  auto lines = testing::without_time(r.lines);
  bool delegated = r.controllers.find("memory") != std::string::npos && r.controllers.find("pids") != std::string::npos;
  if (delegated) {
    // A pure cgroup v2 host run as root: limits are usable and the parent stays for the workspaces.
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(lines);
    EXPECT_TRUE(r.parent_after);
    return;
  }
  // A hybrid host: memory and pids are bound to v1, so the v2 root cannot hand them on.
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.parent_after) << "the empty parent must be removed";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "WARN daemon_sandbox::oci: cgroups are not delegated to this daemon; workspaces will run WITHOUT resource "
            "limits. On systemd, run the daemon in a unit with `Delegate=yes`. parent=\"/sys/fs/cgroup/tarnwick\"");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr("DEBUG daemon_sandbox::oci: "));
}

}  // namespace
}  // namespace wardend::sandbox::oci
