// What the daemon records of a container: the cgroup directories, from its init's cgroup list and the host's
// mountinfo; and the init itself, only once the pid the runtime gave is shown to be the container's.
#include "sandbox/oci/recorded.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "support/coroutine.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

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

// The cgroup directories recorded of a container, and whether its cgroups show a process to be the container's:
// any of those directories does while the asked cgroup is the container's alone; once another workspace was given
// that cgroup too, only one named after the container does.
TEST(RecordedContainer, CgroupDirectories) {
  struct Case {
    const char* name;
    std::string proc_cgroup;
    const char* mountinfo;
    std::vector<std::string> dirs;
    bool shown_when_shared = false;
  };
  const std::string c = "tw-00000000-0000-4000-8000-0000000000a1";
  const std::vector<Case> cases = {
      {"a hybrid host: each hierarchy under its own mount, a nested one included",
       "3:cpu,cpuacct:/" + c + "\n4:memory:/outer/" + c + "\n9:name=systemd:/" + c + "\n0::/" + c + "\n",
       hybrid_mounts,
       {"/sys/fs/cgroup/cpu,cpuacct/" + c, "/sys/fs/cgroup/memory/outer/" + c, "/sys/fs/cgroup/systemd/" + c,
        "/sys/fs/cgroup/unified/" + c},
       true},
      {"the workspace parent's leaf, named by the policy: another workspace given it too may be the one in it",
       "0::/tarnwick/team-a\n", unified_mounts, {"/sys/fs/cgroup/tarnwick/team-a"}, false},
      {"another workspace's leaf is not this container's", "0::/tarnwick/team-b\n", unified_mounts, {}},
      {"a mount of a sub-tree, its point escaped", "0::/daemon.slice/" + c + "\n", unified_mounts,
       {"/sys/fs/cgroup/daemon.slice/" + c, "/mnt/cg here/" + c}, true},
      {"the daemon's own cgroup is never recorded", "4:memory:/outer\n0::/\n", hybrid_mounts, {}},
      {"a hierarchy with no mount, and lines that are no cgroup lines", "7:pids:/" + c + "\nnonsense\n\n",
       hybrid_mounts, {}},
      {"a mount whose root is not above the path", "0::/other.slice/" + c + "\n",
       "31 24 0:27 /daemon.slice /mnt/cg rw - cgroup2 cgroup2 rw\n", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> got;
    for (const auto& dir : container_cgroup_dirs(k.proc_cgroup, k.mountinfo, c, std::string("/tarnwick/team-a"))) got.push_back(dir.native());
    EXPECT_EQ(got, k.dirs);
    EXPECT_EQ(cgroups_show_container(k.proc_cgroup, k.mountinfo, c, AskedCgroup{"/tarnwick/team-a", false}),
              !k.dirs.empty());
    EXPECT_EQ(cgroups_show_container(k.proc_cgroup, k.mountinfo, c, AskedCgroup{"/tarnwick/team-a", true}),
              k.shown_when_shared);
  }
}

TEST(RecordedContainer, ProcessTexts) {
  struct Case {
    const char* name;
    std::string status;
    bool init_of_inner;
    std::string stat;
    std::optional<std::uint64_t> start;
  };
  const std::string fields = " S 1 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 ";
  const std::vector<Case> cases = {
      {"PID 1 of a namespace below the reader's, a command with spaces and parentheses",
       "Name:\tsh\nNSpid:\t4242\t1\nNSpgid:\t4242\t1\n", true, "4242 (a) b (c)" + fields + "987654 1 2\n",
       987654},
      {"a process of the reader's own namespace", "NSpid:\t4242\n", false, "4242 (sleep)" + fields + "12 3\n", 12},
      {"a process deeper down, but not the PID 1 there", "NSpid:\t4242\t7\t5\n", false, "4242 (x) S 1\n",
       std::nullopt},
      {"no NSpid line, and a stat with no start", "Name:\tsh\n", false, "4242 sleep", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(is_init_of_inner_pid_namespace(k.status), k.init_of_inner);
    EXPECT_EQ(start_ticks_of(k.stat), k.start);
  }
}

// A cgroup of process `pid` that is not the root of its hierarchy and that this process's mountinfo places,
// as "/proc/<pid>/cgroup" names it; absent when the process has none such.
std::optional<std::string> placed_cgroup_of(pid_t pid) {
  const auto proc_cgroup = fs::read_file(fmt::format("/proc/{}/cgroup", pid));
  const auto mountinfo = fs::read_file("/proc/self/mountinfo");
  std::string_view rest = proc_cgroup;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const auto second = line.find(':', line.find(':') + 1);
    if (second == std::string_view::npos) continue;
    std::string path(line.substr(second + 1));
    if (path != "/" && !container_cgroup_dirs(line, mountinfo, "unnamed", path).empty()) return path;
  }
  return std::nullopt;
}

// A pid the runtime named whose process is not the container's is never recorded, so that no teardown kills it:
// a host process given the pid (here the test's own child, in the test's cgroup and PID namespace), a process
// that has ended, or another workspace's init in the cgroup both workspaces were given (here the child, in the
// test's own cgroup given as that shared one). The same child in a cgroup given to this workspace alone is
// recorded: that row tries the cgroup's word and nothing else.
TEST(RecordedContainer, AnInitThatIsNotShownToBeTheContainersIsNotRecorded) {
  testing::TempDir rootfs;
  struct Case {
    const char* name;
    bool ended;
    bool in_shared_cgroup;
  };
  for (const Case& k : {Case{"a host process that was given the pid", false, false},
                        Case{"an ended process", true, false},
                        Case{"another workspace's init, in the cgroup it shares with this one", false, true}}) {
    SCOPED_TRACE(k.name);
    std::optional<AskedCgroup> asked = AskedCgroup{"/tarnwick/a1", false};
    if (k.in_shared_cgroup) {
      const auto shared = placed_cgroup_of(::getpid());
      if (!shared) {
        // The test runs in the root of every hierarchy: no cgroup of its own to give as the shared one.
        std::printf("no cgroup of the test's own below a hierarchy's root; row \"%s\" not tried\n", k.name);
        continue;
      }
      asked = AskedCgroup{*shared, true};
    }
    pid_t child = ::fork();
    if (child == 0) {
      if (k.ended) ::_exit(0);
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    if (k.ended) {
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // a zombie, its pid kept
    }
    const std::string name = "tw-00000000-0000-4000-8000-0000000000a1";
    if (k.in_shared_cgroup) {
      EXPECT_TRUE(record_container(child, name, AskedCgroup{asked->path, false}, rootfs.path()).has_value())
          << "given to this workspace alone, the cgroup shows the process to be the container's";
    }
    testing::LogCapture log;
    auto record = record_container(child, name, asked, rootfs.path());
    EXPECT_FALSE(record.has_value());
    EXPECT_EQ(log.matching({"WARN", "is not shown to be the container's", "nothing of it is recorded"}).size(), 1u)
        << ::testing::PrintToString(log.lines);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
}

// What an earlier run kept of a container's init in its bundle: the start sweep kills that process when it is still
// the very one recorded, and never a process that was given its pid since, or one of another boot. Whatever became
// of the init, the kept cgroup directories named after the container go where they are empty (plain directories
// stand in for them here: rmdir refuses a full one as the kernel refuses a cgroup that holds anything), and one
// named otherwise (a cgroup shared with other workspaces) stays.
TEST(RecordedContainer, TheSweepEndsAKeptInitOnlyWhenItIsThatVeryProcess) {
  struct Case {
    const char* name;
    std::uint64_t start_shift;
    std::string boot;  // empty: this boot
    bool ended;  // before the sweep, and reaped
    bool killed;
  };
  const std::vector<Case> cases = {
      {"the very process", 0, "", false, true},
      {"a process given the recorded pid since", 1, "", false, false},
      {"the recorded pid and start, in another boot", 0, "00000000-0000-4000-8000-000000000000", false, false},
      {"an init that has ended", 0, "", true, false},
  };
  const std::string container = "tw-00000000-0000-4000-8000-0000000000a1";
  auto boot_id = fs::read_file("/proc/sys/kernel/random/boot_id");
  boot_id.pop_back();  // its line feed
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TempDir bundle;
    testing::TempDir cgroups;
    const auto emptied = cgroups.path() / "cpu" / container;
    const auto full = cgroups.path() / "memory" / container;
    const auto shared = cgroups.path() / "pids" / "team-a";
    for (const auto& dir : {emptied, full, shared}) std::filesystem::create_directories(dir);
    std::ofstream(full / "cgroup.procs") << "4242\n";
    pid_t child = ::fork();
    if (child == 0) {
      if (!k.ended) ::pause();
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    auto start = start_ticks_of(fs::read_file(fmt::format("/proc/{}/stat", child)));
    ASSERT_TRUE(start);
    int status = 0;
    if (k.ended) {
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    RecordedContainer kept;
    kept.identity = ProcessIdentity{child, *start + k.start_shift, k.boot.empty() ? boot_id : k.boot};
    kept.cgroups = {emptied, full, shared};
    keep_init_record(bundle.path(), kept);
    testing::LogCapture log;
    testing::run_coroutine(end_kept_init(bundle.path(), container, std::nullopt, false));
    EXPECT_FALSE(std::filesystem::exists(emptied));
    EXPECT_TRUE(std::filesystem::exists(full));
    EXPECT_TRUE(std::filesystem::exists(shared));
    const std::string pid_field = fmt::format("pid={}", child);
    EXPECT_EQ(log.matching({"WARN", "daemon.orphan_container_init_killed", pid_field}).size(),
              k.killed ? 1u : 0u);
    if (k.ended) continue;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    EXPECT_EQ(ended == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, k.killed);
    if (ended != child) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
  }
}

// The sweep says whose kept init it ended, and why the runtime had not: a container of an earlier run or one this
// run itself left (wedged, or its open or teardown cut short by the stop), lost by its runtime or one the runtime
// still has but would not delete.
TEST(RecordedContainer, TheSweepSaysWhoseKeptInitItEndedAndWhy) {
  struct Row {
    std::optional<OwnLeftover> own;
    bool runtime_refused;
    std::string said;
  };
  const Row rows[] = {
      {std::nullopt, false,
       "a container of an earlier run still ran though its runtime had lost it; killed its init as that run "
       "recorded it"},
      {std::nullopt, true,
       "a container of an earlier run still ran and its runtime would not delete it; killed its init as that run "
       "recorded it"},
      {OwnLeftover::wedged, false,
       "a container this run left wedged still ran though its runtime had lost it; killed its init as recorded"},
      {OwnLeftover::wedged, true,
       "a container this run left wedged still ran and its runtime would not delete it; killed its init as recorded"},
      {OwnLeftover::unfinished_teardown, true,
       "a container whose teardown this run left unfinished still ran and its runtime would not delete it; killed "
       "its init as recorded"},
      {OwnLeftover::unfinished_open, false,
       "a container whose open this run left unfinished still ran though its runtime had lost it; killed its init "
       "as recorded"},
  };
  const std::string container = "tw-00000000-0000-4000-8000-0000000000a1";
  auto boot_id = fs::read_file("/proc/sys/kernel/random/boot_id");
  boot_id.pop_back();  // its line feed
  for (const auto& row : rows) {
    SCOPED_TRACE(row.said);
    testing::TempDir bundle;
    pid_t child = ::fork();
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    auto start = start_ticks_of(fs::read_file(fmt::format("/proc/{}/stat", child)));
    ASSERT_TRUE(start);
    RecordedContainer kept;
    kept.identity = ProcessIdentity{child, *start, boot_id};
    keep_init_record(bundle.path(), kept);
    testing::LogCapture log;
    testing::run_coroutine(end_kept_init(bundle.path(), container, row.own, row.runtime_refused));
    EXPECT_EQ(log.matching({"WARN", row.said, "daemon.orphan_container_init_killed", fmt::format("pid={}", child)})
                  .size(),
              1u)
        << ::testing::PrintToString(log.lines);
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) != child) {
      ADD_FAILURE() << "the kept init was not killed";
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
  }
}

}  // namespace
}  // namespace wardend::sandbox::oci
