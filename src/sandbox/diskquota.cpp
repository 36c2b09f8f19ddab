#include "sandbox/diskquota.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/dqblk_xfs.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sandbox/error.hpp"
#include "sandbox/log_targets.hpp"

namespace wardend::sandbox {

namespace {

constexpr std::string_view kLogTarget = targets::diskquota;
constexpr std::string_view kOciTarget = targets::oci;

constexpr std::string_view kBackingNode = ".backingFsBlockDev";
constexpr std::uint64_t kProbeBytes = 8388608;
constexpr std::uint64_t kProbeInodes = 4096;

// The kernel's project-quota type; <sys/quota.h> of older C libraries lacks the name.
constexpr int kProjectQuota = 2;
constexpr int kSetLimitCommand = QCMD(Q_XSETQLIM, kProjectQuota);
constexpr int kGetQuotaCommand = QCMD(Q_XGETQUOTA, kProjectQuota);

// The values the kernel's ABI fixes; a header that disagreed would stamp or limit the wrong thing silently.
static_assert(FS_IOC_FSGETXATTR == 0x801C581F);
static_assert(FS_IOC_FSSETXATTR == 0x401C5820);
static_assert(FS_XFLAG_PROJINHERIT == 0x200);
static_assert(kSetLimitCommand == 0x580402);
static_assert(kGetQuotaCommand == 0x580302);
static_assert(FS_PROJ_QUOTA == 2 && FS_DQUOT_VERSION == 1 && (FS_DQ_BHARD | FS_DQ_IHARD) == 0x000A);

[[noreturn]] void throw_errno() { throw fs::OsError(errno); }

// Stamps the object `name` names relative to `dirfd` (not following a final symbolic link). Opening without
// blocking keeps a FIFO from hanging the walk; only regular files and directories get the id.
void set_project_id_at(int dirfd, const char* name, std::uint32_t project) {
  fs::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throw_errno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno();
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
  struct fsxattr attr {};
  if (::ioctl(fd.get(), FS_IOC_FSGETXATTR, &attr) != 0) throw_errno();
  attr.fsx_projid = project;
  // Only a directory takes the inherit flag: ext4 refuses the whole call (EOPNOTSUPP) when a regular file is
  // asked for it, which would leave the file, and its blocks, in its old project.
  if (S_ISDIR(st.st_mode)) attr.fsx_xflags |= FS_XFLAG_PROJINHERIT;
  if (::ioctl(fd.get(), FS_IOC_FSSETXATTR, &attr) != 0) throw_errno();
}

// A directory of the walk, kept open while any of its subdirectories waits on the stack, so that each
// subdirectory is opened by one name relative to its parent: nothing below the top is reached through a
// symbolic link, and the depth is not bounded by PATH_MAX.
struct PendingDir {
  std::shared_ptr<fs::UniqueFd> parent;
  std::string name;
};

// Stamps every regular file and directory below the open directory `top`. Objects that refuse the id are
// left outside the project; a directory that cannot be opened or listed fails the walk.
void stamp_tree(fs::UniqueFd top, std::uint32_t project) {
  std::vector<PendingDir> stack;
  auto first = std::make_shared<fs::UniqueFd>(std::move(top));
  stack.push_back({first, "."});
  while (!stack.empty()) {
    PendingDir next = std::move(stack.back());
    stack.pop_back();
    int raw = ::openat(next.parent->get(), next.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) throw_errno();
    auto self = std::make_shared<fs::UniqueFd>(raw);
    next.parent.reset();
    // The listing works on its own descriptor so that `self` stays usable for the *at calls.
    int listing_fd = ::fcntl(self->get(), F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) throw_errno();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing_fd), &::closedir);
    if (!dir) {
      int saved = errno;
      ::close(listing_fd);
      throw fs::OsError(saved);
    }
    for (;;) {
      errno = 0;
      const struct dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) throw_errno();
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(self->get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw_errno();
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
      }
      if (type != DT_REG && type != DT_DIR) continue;
      try {
        set_project_id_at(self->get(), entry->d_name, project);
      } catch (const fs::OsError&) {
        // That object stays outside the project; the rest of the tree is still capped.
      }
      if (type == DT_DIR) stack.push_back({self, std::string(name)});
    }
  }
}

using fs::quote_path;

void remove_anything(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno == EISDIR) ::rmdir(path.c_str());
}

bool is_block_device_of(const std::filesystem::path& node, dev_t device) {
  struct stat st {};
  return ::lstat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device;
}

}  // namespace

std::optional<std::uint32_t> allocate_quota_project(QuotaTable& table, Uuid workspace) {
  if (auto it = table.by_workspace.find(workspace); it != table.by_workspace.end()) return it->second;
  // Clamped into the range itself, so that no `next` however it was set can hand out an id above it.
  std::uint32_t start = std::clamp(table.next, quota_first_project, quota_last_project);
  std::uint32_t candidate = start;
  while (table.used.contains(candidate)) {
    candidate = candidate < quota_last_project ? candidate + 1 : quota_first_project;
    if (candidate == start) return std::nullopt;
  }
  table.used.insert(candidate);
  table.by_workspace.emplace(workspace, candidate);
  table.next = candidate < quota_last_project ? candidate + 1 : quota_first_project;
  return candidate;
}

std::optional<std::uint32_t> release_quota_project(QuotaTable& table, Uuid workspace) {
  auto it = table.by_workspace.find(workspace);
  if (it == table.by_workspace.end()) return std::nullopt;
  std::uint32_t project = it->second;
  table.by_workspace.erase(it);
  // Bundles restored from an earlier run may share an id (one built by copying whose id was handed out
  // again); the id stays taken while any workspace still holds it.
  bool still_held = false;
  for (const auto& [other, id] : table.by_workspace) still_held = still_held || id == project;
  if (!still_held) table.used.erase(project);
  return project;
}

QuotaTable restore_quota_ids(const std::filesystem::path& bundles_dir) {
  return restore_quota_ids(bundles_dir, read_project_id);
}

namespace {

bool in_workspace_range(std::optional<std::uint32_t> id) {
  return id && *id >= quota_first_project && *id <= quota_last_project;
}

// Calls `each` with every entry of `dir` named by a workspace id, in listing order. A directory that cannot be
// listed has none; a failed read ends the listing like its end does.
template <class F>
void for_each_workspace_entry(const std::filesystem::path& dir, F&& each) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) return;
  while (const struct dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (!text::is_valid_utf8(name)) continue;
    if (auto workspace = Uuid::try_parse(name)) each(*workspace, dir / name);
  }
}

}  // namespace

QuotaTable restore_quota_ids(const std::filesystem::path& bundles_dir, const ProjectIdReader& read_id) {
  QuotaTable table;
  for_each_workspace_entry(bundles_dir, [&](const Uuid& workspace, const std::filesystem::path& bundle) {
    if (table.by_workspace.contains(workspace)) return;
    // An overlay bundle carries its id on "upper"; a copied one on "rootfs", beside an empty "upper".
    auto project = read_id(bundle / "upper");
    if (!in_workspace_range(project)) project = read_id(bundle / "rootfs");
    if (!in_workspace_range(project)) return;
    table.used.insert(*project);
    table.by_workspace.emplace(workspace, *project);
  });
  return table;
}

void restore_persistent_quota_ids(QuotaTable& table, const std::filesystem::path& persistent_dir,
                                  const ProjectIdReader& read_id) {
  for_each_workspace_entry(persistent_dir, [&](const Uuid& workspace, const std::filesystem::path& dir) {
    if (table.by_workspace.contains(workspace)) return;
    auto project = read_id(dir);
    if (!in_workspace_range(project) || table.used.contains(*project)) return;
    table.used.insert(*project);
    table.by_workspace.emplace(workspace, *project);
  });
}

void restore_persistent_quota_ids(QuotaTable& table, const std::filesystem::path& persistent_dir) {
  restore_persistent_quota_ids(table, persistent_dir, read_project_id);
}

std::uint64_t quota_blocks(std::uint64_t bytes) { return bytes / 512 + (bytes % 512 != 0 ? 1 : 0); }

void set_project_id(const std::filesystem::path& path, std::uint32_t project) {
  set_project_id_at(AT_FDCWD, path.c_str(), project);
}

std::optional<std::uint32_t> read_project_id(const std::filesystem::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct fsxattr attr {};
  if (::ioctl(fd.get(), FS_IOC_FSGETXATTR, &attr) != 0) return std::nullopt;
  return attr.fsx_projid;
}

std::filesystem::path backing_block_device(const std::filesystem::path& bundles_dir) {
  std::filesystem::path node = bundles_dir / kBackingNode;
  // Checked before any call: the C library would act on the path cut at the NUL.
  if (node.native().find('\0') != std::string::npos) throw Error("data_dir path contains an interior NUL");
  struct stat st {};
  if (::stat(bundles_dir.c_str(), &st) != 0) throw_errno();
  const dev_t device = st.st_dev;
  if (is_block_device_of(node, device)) return node;
  // Missing, or left by another filesystem (a data directory moved between disks): make it afresh.
  remove_anything(node);
  if (::mknod(node.c_str(), S_IFBLK | 0600, device) != 0) {
    int saved = errno;
    if (saved == EEXIST && is_block_device_of(node, device)) return node;  // another caller made it meanwhile
    throw fs::OsError(saved);
  }
  return node;
}

void set_project_limit(const std::filesystem::path& bundles_dir, std::uint32_t project, std::uint64_t bytes,
                       std::uint64_t inodes) {
  std::filesystem::path node = backing_block_device(bundles_dir);
  struct fs_disk_quota quota {};
  quota.d_version = FS_DQUOT_VERSION;
  quota.d_flags = FS_PROJ_QUOTA;
  quota.d_fieldmask = FS_DQ_BHARD | FS_DQ_IHARD;
  quota.d_id = project;
  quota.d_blk_hardlimit = quota_blocks(bytes);
  quota.d_ino_hardlimit = inodes;
  if (::quotactl(kSetLimitCommand, node.c_str(), static_cast<int>(project), reinterpret_cast<caddr_t>(&quota)) != 0) {
    throw_errno();
  }
}

void apply_workspace_quota(const std::filesystem::path& dir, const std::filesystem::path& bundles_dir,
                           std::uint32_t project, std::uint64_t limit_bytes, std::uint64_t limit_inodes,
                           bool recursive) {
  set_project_id(dir, project);
  if (recursive) {
    fs::UniqueFd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) throw_errno();
    stamp_tree(std::move(top), project);
  }
  set_project_limit(bundles_dir, project, limit_bytes, limit_inodes);
}

bool probe_project_quotas(const std::filesystem::path& bundles_dir) {
  try {
    fs::make_directories(bundles_dir);
  } catch (const std::exception&) {
    return true;
  }
  std::filesystem::path probe = bundles_dir / fmt::format(".quota-probe-{}", ::getpid());
  if (::mkdir(probe.c_str(), 0777) != 0) {
    // One left by a daemon that died mid-probe with the same process id (a container's fixed PID) is reused:
    // refusing it would disable caps on every later start.
    struct stat st {};
    if (errno != EEXIST || ::lstat(probe.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  }

  bool available = false;
  try {
    set_project_id(probe, quota_probe_project);
    set_project_limit(bundles_dir, quota_probe_project, kProbeBytes, kProbeInodes);
    std::filesystem::path node = backing_block_device(bundles_dir);
    struct fs_disk_quota quota {};
    if (::quotactl(kGetQuotaCommand, node.c_str(), static_cast<int>(quota_probe_project),
                   reinterpret_cast<caddr_t>(&quota)) == 0) {
      std::uint64_t blocks = quota.d_blk_hardlimit;
      std::uint64_t bytes =
          blocks > std::numeric_limits<std::uint64_t>::max() / 512 ? std::numeric_limits<std::uint64_t>::max()
                                                                   : blocks * 512;
      available = bytes == kProbeBytes && quota.d_ino_hardlimit == kProbeInodes;
    }
  } catch (const std::exception&) {
    available = false;
  }

  try {
    set_project_limit(bundles_dir, quota_probe_project, 0, 0);
  } catch (const std::exception&) {
  }
  ::rmdir(probe.c_str());

  if (!available) {
    ::unlink((bundles_dir / kBackingNode).c_str());
    log::warn(kLogTarget,
              "project quotas are not available here; workspaces will run WITHOUT a per-workspace disk cap. Mount "
              "the data_dir fs with `prjquota` and run the daemon with CAP_SYS_ADMIN.",
              {{"bundles_root", bundles_dir}});
  }
  return !available;
}

BackendError quota_apply_failed(std::mutex& mutex, QuotaTable& table, Uuid workspace,
                                const std::filesystem::path& dir, const std::exception& error) {
  {
    std::lock_guard lock(mutex);
    release_quota_project(table, workspace);
  }
  return BackendError::process(
      fmt::format("applying the per-workspace disk quota to {} failed: {}", quote_path(dir), error.what()));
}

void clear_disk_quota(std::mutex& mutex, QuotaTable& table, const std::filesystem::path& bundles_dir,
                      Uuid workspace) {
  std::optional<std::uint32_t> project;
  {
    std::lock_guard lock(mutex);
    project = release_quota_project(table, workspace);
  }
  if (!project) return;
  try {
    set_project_limit(bundles_dir, *project, 0, 0);
  } catch (const std::exception& e) {
    log::debug(kOciTarget, "could not clear the workspace disk quota",
               {{"workspace", workspace.to_string()}, {"projid", *project}, {"error", e}});
  }
}

}  // namespace wardend::sandbox
