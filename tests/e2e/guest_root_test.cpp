// `wardend run` where only the guest kernel can take it (scripts/guest-test, the guest.* tests): a
// per-workspace disk cap on a data directory mounted with project quotas. These tests are not listed on the
// host (their suite names start with "Guest"); inside the guest they run as root in a private mount namespace.
#include <linux/quota.h>
#include <linux/dqblk_xfs.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/quota.h>

#include <sys/wait.h>

#include <algorithm>

#include "e2e/container_fixture.hpp"

namespace wardend {
namespace {

bool in_guest() {
  const char* mark = std::getenv("WARDEND_IN_GUEST");
  return mark != nullptr && std::string_view(mark) == "1";
}

#define GUEST_ONLY()                                                                                     \
  do {                                                                                                   \
    if (!in_guest()) GTEST_SKIP() << "runs in the guest (scripts/guest-test)";                           \
    if (testing::ran_in_private_runc_namespace()) return;                                                \
  } while (0)

class GuestContainerRun : public ContainerRunE2e {
 protected:
  // An ext4 filesystem with project quotas, mounted with `prjquota` (in this test's own mount namespace), made
  // the data directory: the enrolled files move onto it.
  void data_on_prjquota_filesystem() {
    auto image = dir_ / "data.img", mnt = dir_ / "prjquota";
    fs::create_directories(mnt);
    { std::ofstream(image).close(); }
    fs::resize_file(image, std::uintmax_t{3} << 30);  // sparse: the writes below only reserve blocks
    auto made = testing::run_capture({testing::host_program("mkfs.ext4").native(), "-q", "-F", "-b", "4096", "-O",
                                      "quota,project", "-E", "quotatype=prjquota", image.native()});
    ASSERT_EQ(made.status, 0) << made.err;
    auto mounted = testing::run_capture(
        {testing::host_program("mount").native(), "-o", "loop,prjquota", image.native(), mnt.native()});
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    fs::copy(data_, mnt / "data", fs::copy_options::recursive);
    data_ = mnt / "data";
  }

  // Runs `script` with busybox's sh in the workspace's container; its exit status and error output. A script
  // still running after two minutes is killed and fails (timed_out), whatever it left holding its output.
  testing::RunResult in_container(const Uuid& ws, const std::string& script) {
    auto run = testing::run_capture(
        {testing::host_program("runc").native(), "exec", "tw-" + ws.to_string(), "/bin/sh", "-c", script}, {}, 120s);
    EXPECT_FALSE(run.timed_out) << "still running after two minutes in the container: " << script;
    return run;
  }

  void open_ok(const Uuid& ws) {
    open_workspace(*relay_, ws);
    ASSERT_EQ(opened_reply(*relay_, ws, 120s), ok_reply(ws)) << daemon_->output();
  }

  void close_and_wait(const Uuid& ws) {
    send_control(*relay_, proto::CloseWorkspace{ws});
    ASSERT_TRUE(eventually([&] { return runc_list().empty(); }, 60s)) << daemon_->output();
    ASSERT_TRUE(eventually([&] { return !fs::exists(data_ / "bundles" / ws.to_string()); }, 60s));
  }

  // The hard limits set on the project a workspace's persistent directory carries.
  struct Limits {
    std::uint32_t project = 0;
    std::uint64_t blocks = 0;
    std::uint64_t inodes = 0;
  };
  Limits limits_of(const Uuid& ws) {
    Limits out;
    fs::path dir = data_ / "workspaces" / ws.to_string();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct fsxattr attr {};
    if (fd >= 0 && ::ioctl(fd, FS_IOC_FSGETXATTR, &attr) == 0) out.project = attr.fsx_projid;
    if (fd >= 0) ::close(fd);
    auto quota = quota_of(out.project);
    out.blocks = quota.d_blk_hardlimit;
    out.inodes = quota.d_ino_hardlimit;
    return out;
  }

  // The quota record of `project` (all zero when it cannot be read).
  struct fs_disk_quota quota_of(std::uint32_t project) {
    struct fs_disk_quota quota {};
    auto node = data_ / "bundles" / ".backingFsBlockDev";
    if (::quotactl(QCMD(Q_XGETQUOTA, PRJQUOTA), node.c_str(), static_cast<int>(project),
                   reinterpret_cast<caddr_t>(&quota)) != 0) {
      quota = {};
    }
    return quota;
  }
  // The 512-byte blocks counted against the first few workspace ids, for a failure's message.
  std::string usage_table() {
    std::string out;
    for (std::uint32_t id = 1000000; id < 1000004; ++id) out += fmt::format(" {}={}", id, quota_of(id).d_bcount);
    return out;
  }

  // The daemon's arguments for a 1 GiB cap per workspace, its data directory moved onto a prjquota filesystem.
  std::vector<std::string> capped_args() {
    data_on_prjquota_filesystem();
    auto args = container_args();
    args.insert(args.end(), {"--workspace-disk-gb", "1"});
    return args;
  }
};

// One 1 GiB cap covers /workspace and the root filesystem together, a write past it fails with EDQUOT in
// either, the inode cap is set beside it, and after a close and re-open the workspace writes again.
TEST_F(GuestContainerRun, OneCapForWorkspaceAndRootfs) {
  GUEST_ONLY();
  auto args = capped_args();
  START_OR_SKIP(args, container_env());
  EXPECT_TRUE(daemon_->line({"workspaces will run as containers", "disk_limited=true"}, 30s)) << daemon_->output();
  relay_->expect("stream-in 1", 60s);

  const std::string quota_exceeded = "Disk quota exceeded";
  Uuid a = Uuid::random_v4();
  open_ok(a);
  auto limits = limits_of(a);
  EXPECT_EQ(limits.project, 1000000u);
  EXPECT_EQ(limits.blocks, 2097152u);  // 1 GiB in 512-byte blocks
  EXPECT_EQ(limits.inodes, 50000u);
  auto kept = in_container(a, "fallocate -l 700M /workspace/kept");
  EXPECT_EQ(kept.status, 0) << kept.err;
  auto rootfs = in_container(a, "fallocate -l 700M /rootfs-file");
  EXPECT_NE(rootfs.status, 0) << "the root filesystem is outside the workspace's cap";
  EXPECT_THAT(rootfs.err, HasSubstr(quota_exceeded));
  // (a failed fallocate may leave the file and part of its blocks: removed, so the figures below stay exact)
  auto workspace = in_container(a, "fallocate -l 400M /workspace/more; status=$?; rm -f /workspace/more; exit $status");
  EXPECT_NE(workspace.status, 0);
  EXPECT_THAT(workspace.err, HasSubstr(quota_exceeded));
  auto small = in_container(a, "fallocate -l 100M /rootfs-file");
  EXPECT_EQ(small.status, 0) << small.err;

  close_and_wait(a);
  open_ok(a);
  auto again = in_container(a, "fallocate -l 200M /rootfs-again");
  EXPECT_EQ(again.status, 0) << "after a close and re-open: " << again.err;
  EXPECT_EQ(in_container(a, "ls /workspace").out, "kept\n");  // (kept across the close)
  stop_cleanly();
}

// A persistent directory keeps its files' project id after a close, and a restarted daemon hands ids out from the
// lowest again: a new workspace's cap never counts files another workspace left in its persistent directory.
TEST_F(GuestContainerRun, ANewWorkspaceAfterARestartNeverCountsAnothersFiles) {
  GUEST_ONLY();
  auto args = capped_args();
  START_OR_SKIP(args, container_env());
  relay_->expect("stream-in 1", 60s);
  Uuid a = Uuid::random_v4();
  open_ok(a);
  auto kept = in_container(a, "fallocate -l 700M /workspace/kept");
  ASSERT_EQ(kept.status, 0) << kept.err;
  close_and_wait(a);
  open_ok(a);  // (a second id, restamped onto the same files)
  close_and_wait(a);
  const auto a_project = limits_of(a).project;
  stop_cleanly();

  START_OR_SKIP(args, container_env());
  relay_->expect("session 2", 60s);
  relay_->expect("stream-in 1", 60s);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Uuid fresh = Uuid::random_v4();
    open_ok(fresh);
    EXPECT_NE(limits_of(fresh).project, a_project);
    auto whole = in_container(fresh, "fallocate -l 900M /workspace/whole");
    EXPECT_EQ(whole.status, 0) << "a new workspace's cap counted another's files: " << whole.err
                                << "\n512-byte blocks counted per project:" << usage_table();
    close_and_wait(fresh);
  }
  stop_cleanly();
}

// cgroup v2 with the memory, pids and cpu controllers delegated (the guest mounts it so): the tier finds limits
// usable, a workspace whose policy asks for memory and CPU ceilings runs in a cgroup holding them and the
// process ceiling, the kernel enforces them, a workload the memory ceiling kills ends the workspace, which the
// running daemon tears down and audits; and the start sweep kills and removes a leftover workspace cgroup.
TEST_F(GuestContainerRun, CgroupLimitsAreAppliedEnforcedAndTheirEndsReported) {
  GUEST_ONLY();
  const fs::path parent = "/sys/fs/cgroup/tarnwick";
  ASSERT_TRUE(fs::exists("/sys/fs/cgroup/cgroup.subtree_control")) << "the guest mounts cgroup2";
  // A leftover of a crashed run: a workspace cgroup with a live process in it.
  fs::create_directories(parent / "leftover");
  std::ofstream(parent / "cgroup.subtree_control") << "+memory +pids +cpu";
  pid_t stray = ::fork();
  if (stray == 0) {
    std::ofstream(parent / "leftover" / "cgroup.procs") << ::getpid();
    ::execl("/bin/sleep", "sleep", "1000", nullptr);
    ::_exit(127);
  }
  // Our own child, unreaped: killed and reaped when the test ends however it ends, never waited for unbounded.
  struct Stray {
    testing::Pidfd held;
    std::optional<int> status;
    ~Stray() {
      if (!status) {
        held.signal(SIGKILL);
        ::waitpid(held.pid(), nullptr, 0);
      }
    }
  } leftover_process{testing::Pidfd(stray), std::nullopt};
  ASSERT_TRUE(eventually([&] { return testing::file_text(parent / "leftover" / "cgroup.procs").find(std::to_string(stray)) != std::string::npos; }));

  auto args = container_args();
  // The workspace serves, then (once asked) grows its shell past any memory ceiling. It waits in a read, which
  // forks nothing: a fork of its own while the process ceiling below is full would end it before it is asked.
  std::ofstream(rootfs_ / "hog.sh") << "httpd -p 8080 -h /www\n"
                                       "mkfifo /workspace/grow && read _ < /workspace/grow\n"
                                       "dd if=/dev/zero of=/dev/null bs=200M count=1\n";
  auto command = std::find(args.begin(), args.end(), "--workspace-command");
  ASSERT_NE(command, args.end());
  *(command + 1) = "sh /hog.sh";
  START_OR_SKIP(args, container_env());
  // (generous bounds: an emulated guest on a loaded machine may take minutes over the start's sweep)
  EXPECT_TRUE(daemon_->line({"workspaces will run as containers", "limits=true"}, 120s)) << daemon_->output();
  EXPECT_TRUE(eventually([&] { return !fs::exists(parent / "leftover"); }, 120s)) << daemon_->output();
  const bool swept = eventually([&] { return testing::is_dead(stray); }, 60s);
  EXPECT_TRUE(swept) << "the leftover's process outlived the sweep\n" << daemon_->output();
  if (!swept) leftover_process.held.signal(SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(stray, &status, 0), stray);
  leftover_process.status = status;
  EXPECT_TRUE(!swept || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) << "the leftover's process ended by itself";
  relay_->expect("stream-in 1", 60s);

  Uuid ws = Uuid::random_v4();
  proto::WorkspacePolicy policy;
  policy.workspace = ws;
  policy.cgroup_id = "guest-" + ws.to_string();
  policy.resources = proto::ResourcePolicy{.memory_mb = 64, .cpus = 1};
  send_control(*relay_, proto::OpenWorkspace{ws, std::nullopt, policy, std::nullopt});
  ASSERT_EQ(opened_reply(*relay_, ws, 120s), ok_reply(ws)) << daemon_->output();
  const fs::path cgroup = parent / policy.cgroup_id;
  auto value = [&](const char* file) {
    std::string text = testing::file_text(cgroup / file);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  EXPECT_EQ(value("memory.max"), "67108864");
  EXPECT_EQ(value("memory.swap.max"), "67108864");  // the document's swap is twice the memory
  EXPECT_EQ(value("pids.max"), "4096");
  EXPECT_EQ(value("cpu.max"), "100000 100000");
  EXPECT_THAT(fetch_when_served(*relay_, ws, "served", "/index.html", "served from the container", 120s),
              HasSubstr("served from the container"))
      << daemon_->output();

  // The process ceiling holds: lowered here so that the guest need not make 4096 processes to show it.
  std::ofstream(cgroup / "pids.max") << "32";
  auto forks = in_container(ws, "i=0; while [ $i -lt 64 ]; do sleep 30 & i=$((i+1)); done; kill $(jobs -p) 2>/dev/null");
  EXPECT_THAT(forks.err, HasSubstr("can't fork")) << forks.out;
  std::ofstream(cgroup / "pids.max") << "4096";

  // The memory ceiling kills the workload (a 200 MiB buffer), whose end ends the workspace's command: the end
  // is seen, torn down and audited. The kill shows in the parent's (hierarchical) memory events.
  EXPECT_EQ(in_container(ws, "while [ ! -p /workspace/grow ]; do sleep 0.1; done; echo > /workspace/grow").status, 0);
  EXPECT_TRUE(eventually([&] { return runc_list().empty(); }, 60s)) << daemon_->output();
  EXPECT_TRUE(eventually([&] { return audited("workspace.exited", ws); }, 60s)) << daemon_->output();
  EXPECT_TRUE(eventually([&] { return !fs::exists(cgroup); }, 30s)) << "the workspace cgroup outlived its end";
  EXPECT_THAT(testing::file_text(parent / "memory.events"), ::testing::Not(HasSubstr("oom_kill 0")));
  stop_cleanly();
}

// Several workspaces may be given one cgroup (the policy's `cgroup_id`). The end of one of them, closed or ended
// underneath the daemon (seen by its exit watcher), ends that container alone: the other keeps running and
// serving, is never audited as exited, and no line claims that the runtime had lost a container.
TEST_F(GuestContainerRun, AWorkspaceThatEndsLeavesAnotherOfItsCgroupRunning) {
  GUEST_ONLY();
  START_OR_SKIP(container_args(), container_env());
  EXPECT_TRUE(daemon_->line({"workspaces will run as containers", "limits=true"}, 30s)) << daemon_->output();
  relay_->expect("stream-in 1", 60s);
  struct Case {
    const char* name;
    bool closed;  // else killed through the runtime, for the exit watcher to find
  };
  for (const Case& c : {Case{"closed", true}, Case{"ended underneath the daemon", false}}) {
    SCOPED_TRACE(c.name);
    const std::string shared = "team-" + Uuid::random_v4().to_string();
    auto open_in_shared_cgroup = [&](const Uuid& ws) {
      proto::WorkspacePolicy policy;
      policy.workspace = ws;
      policy.cgroup_id = shared;
      send_control(*relay_, proto::OpenWorkspace{ws, std::nullopt, policy, std::nullopt});
      return opened_reply(*relay_, ws, 120s) == ok_reply(ws);
    };
    const Uuid stays = Uuid::random_v4(), ends = Uuid::random_v4();
    ASSERT_TRUE(open_in_shared_cgroup(stays)) << daemon_->output();
    ASSERT_TRUE(open_in_shared_cgroup(ends)) << daemon_->output();
    const pid_t stays_init = init_pid_of("tw-" + stays.to_string()), ends_init = init_pid_of("tw-" + ends.to_string());
    ASSERT_GT(stays_init, 0);
    ASSERT_GT(ends_init, 0);
    const std::string procs = testing::file_text(fs::path("/sys/fs/cgroup/tarnwick") / shared / "cgroup.procs");
    EXPECT_THAT(procs, HasSubstr(std::to_string(ends_init)));
    EXPECT_THAT(procs, HasSubstr(std::to_string(stays_init)));
    if (c.closed) {
      send_control(*relay_, proto::CloseWorkspace{ends});
      EXPECT_TRUE(eventually([&] { return audited("workspace.close", ends); }, 60s)) << daemon_->output();
    } else {
      auto killed = testing::run_capture({testing::host_program("runc").native(), "kill", "tw-" + ends.to_string(), "KILL"});
      ASSERT_EQ(killed.status, 0) << killed.err;
      // The watcher scans every 15 s; the teardown follows its scan.
      EXPECT_TRUE(eventually([&] { return audited("workspace.exited", ends); }, 90s)) << daemon_->output();
    }
    EXPECT_TRUE(eventually([&] { return !fs::exists(data_ / "bundles" / ends.to_string()); }, 60s));
    EXPECT_FALSE(alive(ends_init));
    const bool stays_runs = alive(stays_init);
    EXPECT_TRUE(stays_runs) << "the end of a workspace killed another of its cgroup\n" << daemon_->output();
    EXPECT_EQ(runc_list(), std::vector<std::string>{"tw-" + stays.to_string()});
    if (stays_runs) {
      EXPECT_THAT(fetch_when_served(*relay_, stays, fmt::format("after-{}", c.closed), "/index.html",
                                    "served from the container", 60s),
                  HasSubstr("served from the container"));
    }
    EXPECT_FALSE(audited("workspace.exited", stays));
    close_and_wait(stays);
    EXPECT_FALSE(alive(stays_init));
  }
  EXPECT_THAT(daemon_->lines({"had vanished"}), ElementsAre()) << daemon_->output();
  EXPECT_THAT(daemon_->lines({"daemon.container_remains_killed"}), ElementsAre());
  stop_cleanly();
}

}  // namespace
}  // namespace wardend
