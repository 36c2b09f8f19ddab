// Project quotas on a real filesystem: an ext4 image with the project-quota feature, attached to a loop
// device and mounted with `prjquota` inside a mount namespace private to this test process, so that neither
// the mount nor the loop device (attached with auto-clear) outlives the process or shows on the host.
#include "sandbox/diskquota.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/dqblk_xfs.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/require.hpp"

namespace wardend::sandbox {
namespace {

using wardend::testing::LogCapture;
using wardend::testing::TempDir;

const Uuid kA = Uuid::parse("11111111-1111-4111-8111-111111111111");

// The hard limits the kernel reports for `project` on the filesystem of `bundles`.
struct Limits {
  std::uint64_t blocks = 0;
  std::uint64_t inodes = 0;
};
std::optional<Limits> read_limits(const std::filesystem::path& bundles, std::uint32_t project) {
  struct fs_disk_quota quota {};
  auto node = bundles / ".backingFsBlockDev";
  if (::quotactl(QCMD(Q_XGETQUOTA, 2), node.c_str(), static_cast<int>(project),
                 reinterpret_cast<caddr_t>(&quota)) != 0) {
    return std::nullopt;
  }
  return Limits{quota.d_blk_hardlimit, quota.d_ino_hardlimit};
}

// Writes `bytes` in 64 KiB pieces to a new file `path` and creates `files` empty files beside it, in a child
// that has given up CAP_SYS_RESOURCE (which lets a process exceed quota limits), as a workspace's processes
// have. The child's exit code: 0 all written, 10 a write failed with EDQUOT, 11 a file creation did,
// 20 + errno for any other failure, 99 the capability could not be dropped.
int write_without_override(const std::filesystem::path& path, std::size_t bytes, int files = 0) {
  pid_t pid = ::fork();
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(99);
    data[CAP_SYS_RESOURCE / 32].effective &= ~(1u << (CAP_SYS_RESOURCE % 32));
    data[CAP_SYS_RESOURCE / 32].permitted &= ~(1u << (CAP_SYS_RESOURCE % 32));
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(99);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) ::_exit(20 + errno);
    std::vector<char> chunk(64 * 1024, 'x');
    for (std::size_t done = 0; done < bytes; done += chunk.size()) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) ::_exit(errno == EDQUOT ? 10 : 20 + errno);
    }
    if (::fsync(fd) != 0) ::_exit(errno == EDQUOT ? 10 : 20 + errno);
    ::close(fd);
    for (int i = 0; i < files; ++i) {
      auto name = path.native() + "." + std::to_string(i);
      int f = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (f < 0) ::_exit(errno == EDQUOT ? 11 : 20 + errno);
      ::close(f);
    }
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The errno of the fs::OsError that `body` throws; 0 when it throws nothing.
template <class F>
int limit_errno(F&& body) {
  try {
    body();
  } catch (const fs::OsError& e) {
    return e.errnum();
  }
  return 0;
}

// A fresh filesystem of `type`, `mib` MiB, made by `mkfs` (the image's path appended) and mounted with
// `options` at mnt_.
class LoopFs : public ::testing::Test {
 protected:
  LoopFs(std::string type, std::vector<std::string> mkfs, std::uintmax_t mib, std::string options)
      : type_(std::move(type)), mkfs_(std::move(mkfs)), mib_(mib), options_(std::move(options)) {}

  void SetUp() override {
    if (!testing::require(testing::root, testing::program(mkfs_.front()))) return;
    // Everything mounted from here on stays inside this process's own mount namespace.
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot make a private mount namespace: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);

    image_ = tmp_ / "fs.img";
    mnt_ = tmp_ / "mnt";
    std::filesystem::create_directory(mnt_);
    { std::ofstream(image_).close(); }
    std::filesystem::resize_file(image_, mib_ << 20);
    process::Command mkfs;
    mkfs.argv = mkfs_;
    mkfs.argv.push_back(image_.native());
    process::Output made;
    try {
      made = process::output(mkfs);
    } catch (const fs::OsError& e) {
      GTEST_SKIP() << mkfs_.front() << " cannot be run (scripts/setup-deps installs it): " << e.what();
    }
    ASSERT_TRUE(made.status.success()) << made.err;

    std::string loop = attach_loop();
    if (loop.empty()) GTEST_SKIP() << "no loop device can be attached here: " << loop_error_;
    if (::mount(loop.c_str(), mnt_.c_str(), type_.c_str(), 0, options_.c_str()) != 0) {
      // ext4 refuses its quota and project features (read-write) on a kernel built without the quota file
      // format (CONFIG_QFMT_V2), XFS its quota options without CONFIG_XFS_QUOTA; the kernel log says which.
      GTEST_SKIP() << "this kernel cannot mount the filesystem made by \"" << fmt_args(mkfs_)
                   << "\" with the options \"" << options_ << "\": " << std::strerror(errno)
                   << " (see the kernel log)";
    }
    mounted_ = true;
    loop_fd_.reset();  // the mount holds the device now; auto-clear detaches it at the unmount
    bundles_ = mnt_ / "data" / "bundles";
  }

  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(::umount2(mnt_.c_str(), 0), 0) << std::strerror(errno);
    }
  }

  // Attaches the image to a free loop device with auto-clear; its path, or empty with loop_error_ set.
  std::string attach_loop() {
    fs::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) {
      loop_error_ = std::string("/dev/loop-control: ") + std::strerror(errno);
      return {};
    }
    fs::UniqueFd backing(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
    if (!backing) {
      loop_error_ = std::strerror(errno);
      return {};
    }
    // Another process may take the free device between the query and the attach: try again then.
    for (int attempt = 0; attempt < 20; ++attempt) {
      int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
      if (n < 0) {
        loop_error_ = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
        return {};
      }
      std::string path = "/dev/loop" + std::to_string(n);
      fs::UniqueFd device(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      if (!device) {
        loop_error_ = path + ": " + std::strerror(errno);
        return {};
      }
      struct loop_config config {};
      config.fd = static_cast<std::uint32_t>(backing.get());
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) {
        loop_fd_ = std::move(device);
        return path;
      }
      if (errno != EBUSY) {
        loop_error_ = std::string("LOOP_CONFIGURE: ") + std::strerror(errno);
        return {};
      }
    }
    loop_error_ = "every free loop device was taken meanwhile";
    return {};
  }

  static std::string fmt_args(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
  }

  std::string type_;
  std::vector<std::string> mkfs_;
  std::uintmax_t mib_;
  std::string options_;
  TempDir tmp_;
  std::filesystem::path image_, mnt_, bundles_;
  fs::UniqueFd loop_fd_;
  std::string loop_error_;
  bool mounted_ = false;
};

// Project quotas enforced: the quota feature with project quotas, mounted with `prjquota`.
class ProjectQuotaFs : public LoopFs {
 protected:
  ProjectQuotaFs()
      : LoopFs("ext4", {"mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "quota,project", "-E", "quotatype=prjquota"},
               64, "prjquota") {}
};

// Project ids without quotas: XFS keeps a project id on every inode whether or not quotas are on, so objects
// can be stamped while no limit can be set. (ext4 needs its quota support for the project feature itself.)
class ProjectIdFs : public LoopFs {
 protected:
  ProjectIdFs() : LoopFs("xfs", {"mkfs.xfs", "-q", "-f"}, 320, "") {}
};

// Setting a limit where no project quota is active: ENOSYS where the filesystem has no quota support built or
// turned on, ESRCH where project quotas in particular are off.
bool no_quota_here(int errnum) { return errnum == ENOSYS || errnum == ESRCH; }

TEST_F(ProjectQuotaFs, ProbeFindsQuotasOnThePrjquotaMountAndNotOnTheTempFilesystem) {
  LogCapture logs("info");
  EXPECT_FALSE(probe_project_quotas(bundles_));
  EXPECT_FALSE(logs.saw("project quotas are not available here"));
  // Only the device node remains, naming the loop device's filesystem; the probe's own limit is gone.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(bundles_)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{".backingFsBlockDev"});
  struct stat node {}, dir {};
  ASSERT_EQ(::lstat((bundles_ / ".backingFsBlockDev").c_str(), &node), 0);
  ASSERT_EQ(::stat(bundles_.c_str(), &dir), 0);
  EXPECT_TRUE(S_ISBLK(node.st_mode));
  EXPECT_EQ(node.st_rdev, dir.st_dev);
  EXPECT_EQ(node.st_mode & 07777, 0600u);
  auto limits = read_limits(bundles_, quota_probe_project);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->blocks, 0u);
  EXPECT_EQ(limits->inodes, 0u);

  const auto host_bundles = tmp_ / "host" / "bundles";
  EXPECT_TRUE(probe_project_quotas(host_bundles));
  EXPECT_EQ(logs.matching({"WARN", "project quotas are not available here",
                           "bundles_root=\"" + host_bundles.native() + "\""})
                .size(),
            1u);
  EXPECT_TRUE(std::filesystem::is_empty(host_bundles));
}

TEST_F(ProjectQuotaFs, ACapStopsWritesBeyondItUntilItIsCleared) {
  ASSERT_FALSE(probe_project_quotas(bundles_));
  std::mutex mutex;
  QuotaTable table;
  auto project = allocate_quota_project(table, kA);
  ASSERT_TRUE(project);
  const auto upper = bundles_ / kA.to_string() / "upper";
  const auto outside = mnt_ / "outside";
  std::filesystem::create_directories(upper);
  std::filesystem::create_directories(outside);

  apply_workspace_quota(upper, bundles_, *project, 1 << 20, 16, false);
  auto limits = read_limits(bundles_, *project);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->blocks, 2048u);
  EXPECT_EQ(limits->inodes, 16u);

  // The same 4 MiB fit outside the project, so the failure inside comes from the cap.
  EXPECT_EQ(write_without_override(outside / "big", 4 << 20), 0);
  EXPECT_EQ(write_without_override(upper / "big", 4 << 20), 10) << "a write beyond the cap did not fail with EDQUOT";
  // New files join the project through the inherit flag, and the inode cap holds too.
  EXPECT_EQ(read_project_id(upper / "big"), *project);
  // With the blocks given back, the inode cap alone stops the file creations.
  std::filesystem::remove(upper / "big");
  EXPECT_EQ(write_without_override(upper / "small", 4096, 32), 11);

  clear_disk_quota(mutex, table, bundles_, kA);
  EXPECT_TRUE(table.used.empty());
  limits = read_limits(bundles_, *project);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->blocks, 0u);
  EXPECT_EQ(limits->inodes, 0u);
  EXPECT_EQ(write_without_override(upper / "after", 4 << 20, 32), 0);
}

// A tree written under one project and stamped again with another (a persistent directory re-opened under a
// new id) moves wholly, regular files with their blocks included: none stays counted against the old id.
TEST_F(ProjectQuotaFs, RestampingATreeMovesItsFilesAndTheirBlocks) {
  ASSERT_FALSE(probe_project_quotas(bundles_));
  const auto dir = mnt_ / "workspaces" / kA.to_string();
  std::filesystem::create_directories(dir / "sub");
  constexpr std::uint32_t before = 1000000, after = 1000001;
  apply_workspace_quota(dir, bundles_, before, 8 << 20, 64, true);
  ASSERT_EQ(write_without_override(dir / "file", 1 << 20), 0);
  ASSERT_EQ(write_without_override(dir / "sub" / "deeper", 1 << 20), 0);
  EXPECT_EQ(read_project_id(dir / "file"), before);

  apply_workspace_quota(dir, bundles_, after, 8 << 20, 64, true);
  for (const auto& path : {dir, dir / "sub", dir / "file", dir / "sub" / "deeper"}) {
    SCOPED_TRACE(path.native());
    EXPECT_EQ(read_project_id(path), after);
  }
  // The new project's cap counts the 2 MiB moved into it: 7 MiB more no longer fit under 8.
  EXPECT_EQ(write_without_override(dir / "more", 7 << 20), 10) << "the moved files' blocks were not counted";
  std::filesystem::remove(dir / "more");
  // And the old one no longer counts them: the same 7 MiB fit there.
  const auto other = mnt_ / "workspaces" / "other";
  std::filesystem::create_directories(other);
  apply_workspace_quota(other, bundles_, before, 8 << 20, 64, false);
  EXPECT_EQ(write_without_override(other / "more", 7 << 20), 0) << "the old project still counts the files";
}

TEST_F(ProjectIdFs, ProbeWhereIdsStickButLimitsDoNotReportsUnavailableAndCleansUp) {
  LogCapture logs("info");
  EXPECT_TRUE(probe_project_quotas(bundles_));
  EXPECT_EQ(logs.matching({"WARN", "daemon_sandbox::diskquota::linux", "project quotas are not available here",
                           "bundles_root=\"" + bundles_.native() + "\""})
                .size(),
            1u);
  EXPECT_TRUE(std::filesystem::is_empty(bundles_)) << "the probe directory or the device node was left behind";
}

TEST_F(ProjectIdFs, RecursiveStampingCoversTheTreeButNeverFollowsALink) {
  const auto root = bundles_ / kA.to_string() / "rootfs";
  const auto outside = mnt_ / "outside";
  std::filesystem::create_directories(root / "etc" / "deep" / "er");
  std::filesystem::create_directories(outside / "dir");
  std::ofstream(root / "etc" / "passwd") << "root:x:0:0::/:/bin/sh\n";
  std::ofstream(root / "etc" / "deep" / "er" / "file") << "x";
  std::ofstream(root / "etc" / "target") << "x";
  std::ofstream(outside / "file") << "x";
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(outside / "file", root / "to-outside-file");
  std::filesystem::create_directory_symlink(outside / "dir", root / "to-outside-dir");
  std::filesystem::create_symlink("target", root / "etc" / "to-target");

  constexpr std::uint32_t project = 1000042;
  // No quota is active on this filesystem: the limit fails once the tree is stamped.
  EXPECT_PRED1(no_quota_here,
               limit_errno([&] { apply_workspace_quota(root, bundles_, project, 1 << 30, 50000, true); }));

  for (const auto& path : {root, root / "etc", root / "etc" / "passwd", root / "etc" / "deep",
                           root / "etc" / "deep" / "er", root / "etc" / "deep" / "er" / "file",
                           root / "etc" / "target"}) {
    SCOPED_TRACE(path.native());
    EXPECT_EQ(read_project_id(path), project);
  }
  for (const auto& path : {outside / "file", outside / "dir", outside}) {
    SCOPED_TRACE(path.native());
    EXPECT_EQ(read_project_id(path), 0u);
  }
  // Without the recursive flag only the top directory is stamped.
  const auto upper = bundles_ / kA.to_string() / "upper";
  std::filesystem::create_directories(upper / "sub");
  EXPECT_PRED1(no_quota_here,
               limit_errno([&] { apply_workspace_quota(upper, bundles_, project, 1 << 30, 50000, false); }));
  EXPECT_EQ(read_project_id(upper), project);
  EXPECT_EQ(read_project_id(upper / "sub"), 0u);
}

TEST_F(ProjectIdFs, RestoreReadsTheIdsBundlesCarry) {
  struct Bundle {
    std::string name;
    std::optional<std::uint32_t> upper;   // absent: no "upper" directory
    std::optional<std::uint32_t> rootfs;  // absent: no "rootfs" directory
    std::optional<std::uint32_t> want;
  };
  const std::vector<Bundle> made = {
      {"11111111-1111-4111-8111-111111111111", 1000005, 1000009, 1000005},  // overlay
      {"22222222-2222-4222-8222-222222222222", 0, 1000007, 1000007},        // copy: empty, unstamped "upper"
      {"33333333-3333-4333-8333-333333333333", std::nullopt, 1000008, 1000008},
      {"44444444-4444-4444-8444-444444444444", 0, 0, std::nullopt},
      {"55555555-5555-4555-8555-555555555555", quota_probe_project, std::nullopt, std::nullopt},
      {"not-a-workspace", 1000011, 1000011, std::nullopt},
  };
  std::map<Uuid, std::uint32_t> want;
  for (const auto& b : made) {
    for (const auto& [part, id] : {std::pair{"upper", b.upper}, std::pair{"rootfs", b.rootfs}}) {
      if (!id) continue;
      auto dir = bundles_ / b.name / part;
      std::filesystem::create_directories(dir);
      if (*id != 0) set_project_id(dir, *id);
    }
    if (b.want) want[Uuid::parse(b.name)] = *b.want;
  }
  QuotaTable table = restore_quota_ids(bundles_);
  EXPECT_EQ(table.by_workspace, want);
  EXPECT_EQ(table.used, (std::set<std::uint32_t>{1000005, 1000007, 1000008}));
}

TEST_F(ProjectIdFs, ABackingNodeOfAnotherDeviceIsReplaced) {
  std::filesystem::create_directories(bundles_);
  const auto node = bundles_ / ".backingFsBlockDev";
  struct stat dir {};
  ASSERT_EQ(::stat(bundles_.c_str(), &dir), 0);
  const dev_t other = ::makedev(7, 250) == dir.st_dev ? ::makedev(7, 251) : ::makedev(7, 250);
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    std::filesystem::remove_all(node);
    int made = 0;
    if (variant == 0) made = ::mknod(node.c_str(), S_IFBLK | 0600, other);  // a data dir moved between disks
    if (variant == 1) std::ofstream(node) << "not a device";
    if (variant == 2) made = ::mknod(node.c_str(), S_IFCHR | 0600, dir.st_dev);
    ASSERT_EQ(made, 0) << std::strerror(errno);
    EXPECT_EQ(backing_block_device(bundles_), node);
    struct stat st {};
    ASSERT_EQ(::lstat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(st.st_rdev, dir.st_dev);
    // quotactl reaches the mounted filesystem through it (a node of no mounted device gives ENODEV), which
    // answers that no quota is active there.
    EXPECT_PRED1(no_quota_here, limit_errno([&] { set_project_limit(bundles_, 1000001, 1 << 20, 10); }));
  }
}

}  // namespace
}  // namespace wardend::sandbox
