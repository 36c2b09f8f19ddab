// The cgroup directories recorded for a container, from its init's cgroup list and the host's mountinfo.
#include "sandbox/oci/recorded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wardend::sandbox::oci {
namespace {

constexpr const char* hybrid_mounts =
    "50 49 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "51 50 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "54 50 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "59 50 0:37 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,xattr,name=systemd\n"
    "60 50 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

constexpr const char* unified_mounts =
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"
    "31 24 0:27 /daemon.slice /mnt/cg\\040here rw - cgroup2 cgroup2 rw\n";

TEST(RecordedContainer, CgroupDirectories) {
  struct Case {
    const char* name;
    std::string proc_cgroup;
    const char* mountinfo;
    std::vector<std::string> dirs;
  };
  const std::string c = "tw-00000000-0000-4000-8000-0000000000a1";
  const std::vector<Case> cases = {
      {"a hybrid host: each hierarchy under its own mount, a nested one included",
       "3:cpu,cpuacct:/" + c + "\n4:memory:/outer/" + c + "\n9:name=systemd:/" + c + "\n0::/" + c + "\n",
       hybrid_mounts,
       {"/sys/fs/cgroup/cpu,cpuacct/" + c, "/sys/fs/cgroup/memory/outer/" + c, "/sys/fs/cgroup/systemd/" + c,
        "/sys/fs/cgroup/unified/" + c}},
      {"the workspace parent's leaf, named by the policy", "0::/tarnwick/team-a\n", unified_mounts,
       {"/sys/fs/cgroup/tarnwick/team-a"}},
      {"a mount of a sub-tree, its point escaped", "0::/daemon.slice/" + c + "\n", unified_mounts,
       {"/sys/fs/cgroup/daemon.slice/" + c, "/mnt/cg here/" + c}},
      {"the daemon's own cgroup is never recorded", "4:memory:/outer\n0::/\n", hybrid_mounts, {}},
      {"a hierarchy with no mount, and lines that are no cgroup lines", "7:pids:/" + c + "\nnonsense\n\n",
       hybrid_mounts, {}},
      {"a mount whose root is not above the path", "0::/other.slice/" + c + "\n",
       "31 24 0:27 /daemon.slice /mnt/cg rw - cgroup2 cgroup2 rw\n", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> got;
    for (const auto& dir : container_cgroup_dirs(k.proc_cgroup, k.mountinfo, c)) got.push_back(dir.native());
    EXPECT_EQ(got, k.dirs);
  }
}

}  // namespace
}  // namespace wardend::sandbox::oci
