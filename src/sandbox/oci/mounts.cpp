#include "sandbox/oci/mounts.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/mountinfo.hpp"

namespace wardend::sandbox::oci {

namespace {

constexpr std::string_view target = targets::mounts;

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool target_is_acceptable(std::string_view t) {
  if (t.empty() || t.front() != '/') return false;
  // A NUL would cut the path short where the runtime hands it to the kernel.
  if (t.find('\0') != std::string_view::npos) return false;
  for (auto part : components(t)) {
    if (part == "..") return false;
  }
  return true;
}

// realpath(3); the error number when the path does not resolve.
std::optional<std::filesystem::path> real_path(const std::string& path, int& error) {
  if (path.find('\0') != std::string::npos) {
    error = EINVAL;
    return std::nullopt;
  }
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) {
    error = errno;
    return std::nullopt;
  }
  return std::filesystem::path(resolved.get());
}

// The kernel's own file systems: by the type statfs gives, and by the name mountinfo gives (devtmpfs says it
// is a tmpfs to statfs).
struct KernelFs {
  std::uint64_t magic;
  std::string_view name;
};
constexpr KernelFs kernel_magics[] = {
    {PROC_SUPER_MAGIC, "proc"},       {SYSFS_MAGIC, "sysfs"},           {DEVPTS_SUPER_MAGIC, "devpts"},
    {CGROUP_SUPER_MAGIC, "cgroup"},   {CGROUP2_SUPER_MAGIC, "cgroup2"}, {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},       {SECURITYFS_MAGIC, "securityfs"}, {BPF_FS_MAGIC, "bpf"},
    {PSTOREFS_MAGIC, "pstore"},       {EFIVARFS_MAGIC, "efivarfs"},     {BINFMTFS_MAGIC, "binfmt_misc"},
    {SELINUX_MAGIC, "selinuxfs"},     {SMACK_MAGIC, "smackfs"},         {NSFS_MAGIC, "nsfs"},
};
constexpr std::string_view kernel_types[] = {
    "proc",   "sysfs",    "devtmpfs",    "devpts",    "cgroup",  "cgroup2", "debugfs",  "tracefs", "securityfs",
    "bpf",    "pstore",   "efivarfs",    "binfmt_misc", "selinuxfs", "smackfs", "nsfs", "configfs", "fusectl",
    "mqueue", "rpc_pipefs",
};

bool is_kernel_type(std::string_view type) {
  return std::find(std::begin(kernel_types), std::end(kernel_types), type) != std::end(kernel_types);
}

// A kernel file system mounted at or beneath `path`: its type and where.
std::optional<std::pair<std::string, std::string>> kernel_mount_beneath(const std::filesystem::path& path,
                                                                        std::span<const MountEntry> mounts) {
  for (const auto& entry : mounts) {
    if (is_kernel_type(entry.type) && path_is_within(entry.point, path.native())) {
      return std::pair{entry.type, entry.point};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> kernel_file_system(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) == 0) {
    for (const auto& known : kernel_magics) {
      if (static_cast<std::uint64_t>(st.f_type) == known.magic) return std::string(known.name);
    }
  }
  if (const std::uint64_t id = mount_id_of(fd); id != 0) {
    for (const auto& entry : read_own_mountinfo()) {
      if (entry.id == id && is_kernel_type(entry.type)) return entry.type;
    }
  }
  return std::nullopt;
}

bool path_is_within(std::string_view path, std::string_view root) {
  auto p = components(path);
  auto r = components(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

std::optional<CheckedBind> validate_host_mount(const RequestedMount& request,
                                               const std::filesystem::path& mount_root,
                                               std::span<const std::filesystem::path> exec_roots) {
  if (!target_is_acceptable(request.target)) {
    log::warn(target, "refusing a mount with a non-absolute or `..` target", {{"target", request.target}});
    return std::nullopt;
  }
  for (std::string_view pseudo : {"/proc", "/dev", "/sys"}) {
    if (path_is_within(request.target, pseudo)) {
      log::warn(target, "refusing a mount that would shadow a pseudo-filesystem", {{"target", request.target}});
      return std::nullopt;
    }
  }
  int error = 0;
  auto resolved = real_path(request.source, error);
  if (!resolved) {
    log::warn(target, "refusing a mount whose source does not resolve",
              {{"source", request.source}, {"error", fs::describe_os_error(error)}});
    return std::nullopt;
  }
  if (!path_is_within(resolved->native(), mount_root.native())) {
    log::warn(target, "refusing a mount whose real path is outside the operator's mount root",
              {{"source", request.source}, {"resolved", *resolved}, {"root", mount_root}});
    return std::nullopt;
  }
  // The runtime is handed the path as text: a lossy form of a name that is not UTF-8 would name another
  // entry of the tree (possibly a link leading out of it) than the one checked above.
  if (!text::is_valid_utf8(resolved->native())) {
    log::warn(target, "refusing a mount whose real path is not valid UTF-8",
              {{"source", request.source}, {"resolved", *resolved}});
    return std::nullopt;
  }
  // The real path holds no link: one found along it now was swapped in since, and may lead anywhere.
  fs::UniqueFd source;
  try {
    auto root = fs::Root::open(mount_root);
    source = root.open_beneath(resolved->lexically_relative(mount_root), O_PATH, 0, RESOLVE_NO_SYMLINKS);
  } catch (const fs::OsError& e) {
    log::warn(target, "refusing a mount whose source changed while it was checked",
              {{"source", request.source}, {"resolved", *resolved}, {"error", fs::describe_os_error(e.errnum())}});
    return std::nullopt;
  }
  if (auto kernel = kernel_file_system(source.get())) {
    log::warn(target, "refusing a mount on a kernel file system",
              {{"source", request.source}, {"resolved", *resolved}, {"file_system", *kernel}});
    return std::nullopt;
  }
  if (auto below = kernel_mount_beneath(*resolved, read_own_mountinfo())) {
    log::warn(target, "refusing a mount that holds a kernel file system",
              {{"source", request.source}, {"resolved", *resolved}, {"file_system", below->first},
               {"at", below->second}});
    return std::nullopt;
  }
  bool allow_exec = false;
  for (const auto& root : exec_roots) {
    if (path_is_within(resolved->native(), root.native())) {
      allow_exec = true;
      break;
    }
  }
  return CheckedBind{.mount = BindMount{.source = resolved->native(),
                                        .target = request.target,
                                        .read_only = request.read_only,
                                        .allow_exec = allow_exec},
                     .source = std::move(source)};
}

void make_staging_private(const std::filesystem::path& dir) {
  // Mounted below a shared mount, the directory is propagated to that mount's peers and joins their group; made
  // private at once, it leaves the group, and what is mounted below it from then on stays here.
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    fs::throw_os_error(fmt::format("binding {} onto itself", fs::quote_path(dir)), errno);
  }
  if (::mount(nullptr, dir.c_str(), nullptr, MS_PRIVATE, nullptr) != 0) {
    const int err = errno;
    ::umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    fs::throw_os_error(fmt::format("making {} private", fs::quote_path(dir)), err);
  }
}

void bind_checked_source(int source, const std::filesystem::path& at) {
  struct stat st {};
  if (::fstat(source, &st) != 0) {
    fs::throw_os_error(fmt::format("examining the source for {}", fs::quote_path(at)), errno);
  }
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(at.c_str(), S_IRWXU) != 0) fs::throw_os_error(fmt::format("creating {}", fs::quote_path(at)), errno);
  } else {
    fs::UniqueFd made(::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!made) fs::throw_os_error(fmt::format("creating {}", fs::quote_path(at)), errno);
  }
  fs::UniqueFd tree(::open_tree(source, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH));
  if (!tree) fs::throw_os_error(fmt::format("cloning the mount tree for {}", fs::quote_path(at)), errno);
  // The clone is in the source's peer groups; taken out of them before it is attached anywhere.
  struct mount_attr attr {};
  attr.propagation = MS_PRIVATE;
  if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0) {
    fs::throw_os_error(fmt::format("making the mount tree for {} private", fs::quote_path(at)), errno);
  }
  if (::move_mount(tree.get(), "", AT_FDCWD, at.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
    fs::throw_os_error(fmt::format("binding the source onto {}", fs::quote_path(at)), errno);
  }
}

void unmount_staged_binds(const std::filesystem::path& bundle) {
  const std::filesystem::path dir = bundle / staged_binds_dir;
  fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  std::vector<std::string> names;
  try {
    names = fs::entry_names(fd.get());
  } catch (const fs::OsError&) {
    return;
  }
  // Binds stacked on one entry come off one at a time; EINVAL once nothing is mounted there.
  constexpr int max_stacked = 8;
  auto detach = [](const std::filesystem::path& at) {
    for (int round = 0; round < max_stacked && ::umount2(at.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0; ++round) {
    }
  };
  for (const auto& name : names) detach(dir / name);
  detach(dir);
}

}  // namespace wardend::sandbox::oci
