#include "sandbox/oci/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/async/attempt.hpp"
#include "base/async/blocking.hpp"
#include "base/async/wait.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "image/documents.hpp"
#include "sandbox/diskquota.hpp"
#include "sandbox/log_targets.hpp"
#include "sandbox/oci/close.hpp"
#include "sandbox/imagecache.hpp"
#include "sandbox/oci/bundle_config.hpp"
#include "sandbox/oci/persistent.hpp"
#include "sandbox/oci/rootfs.hpp"
#include "sandbox/oci/teardown.hpp"
#include "sandbox/oci/userns.hpp"

namespace wardend::sandbox::oci {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view target = targets::oci;

// One `mount` or `umount`: its output, or why it could not be run (a missing program included).
asio::awaitable<process::RunResult> run_mount_command(std::vector<std::string> argv) {
  process::Invocation invocation;
  invocation.argv = std::move(argv);
  auto run = co_await process::run(std::move(invocation));
  co_return run;
}

// `umount` of `point`, whose outcome nobody looks at: the fall-back removes the directory and copies.
asio::awaitable<void> unmount_quietly(stdfs::path point) {
  std::vector<std::string> argv{"umount", point.string()};
  co_await run_mount_command(std::move(argv));
}

// Removes a directory that may be missing; errors are ignored (the sweep of leftovers has the last word).
void remove_dir_quietly(const stdfs::path& dir) {
  try {
    fs::remove_tree(dir);
  } catch (const std::exception&) {
  }
}

void create_dir(const stdfs::path& dir, mode_t mode = 0777) {
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    int err = errno;
    throw BackendError::process(fmt::format("creating {}: {}", fs::quote_path(dir), fs::describe_os_error(err)));
  }
}

// Who may walk to a workspace's files. With a user namespace the runtime builds the root filesystem as the
// container's mapped root, an ordinary host id, which must pass through "bundles" into its own bundle (the run
// lets it through the data directory above): "bundles" lets others pass (never list), and the bundle is root's
// with the mapped gid as its group, 0710, so only its own workspace passes. "workspaces" stays root's alone
// either way (the runtime opens a bind mount's source before it enters the namespace): a persistent tree keeps
// the modes its workload gave it, set-user-id files included, so no host user may reach it. Without a user
// namespace nothing needs to pass, and "bundles" and the bundle are root's alone too, whatever modes the data
// directory or an earlier run left.
void restrict_workspace_access(const OciSettings& settings, const stdfs::path& bundle, Uuid workspace,
                               const std::optional<UsernsMapping>& mapping) {
  const stdfs::path workspaces = persistent_workspace_dir(settings.bundles_dir, workspace).parent_path();
  if (::mkdir(workspaces.c_str(), 0700) != 0 && errno != EEXIST) {
    throw BackendError::process(
        fmt::format("creating {}: {}", fs::quote_path(workspaces), fs::describe_os_error(errno)));
  }
  set_dir_access(workspaces, S_IRWXU);
  if (!mapping) {
    set_dir_access(settings.bundles_dir, S_IRWXU);
    set_dir_access(bundle, S_IRWXU);
    return;
  }
  set_dir_access(settings.bundles_dir, S_IRWXU | S_IXOTH);
  set_dir_access(bundle, S_IRWXU | S_IXGRP, mapping->gid_base);
}

}  // namespace

void set_dir_access(const stdfs::path& dir, mode_t mode, std::optional<gid_t> group) {
  int err = 0;
  fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) err = errno;
  if (err == 0 && group && st.st_gid != *group && ::fchown(fd.get(), static_cast<uid_t>(-1), *group) != 0) err = errno;
  if (err == 0 && (st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) err = errno;
  if (err != 0) {
    throw BackendError::process(
        fmt::format("restricting access to {}: {}", fs::quote_path(dir), fs::describe_os_error(err)));
  }
}

void restrict_tier_dirs(const stdfs::path& bundles_dir, const std::optional<stdfs::path>& images_dir, bool userns) {
  // Made with their final modes, never wider for a moment (the data directory above them as any of its files).
  try {
    if (bundles_dir.has_parent_path()) fs::make_directories(bundles_dir.parent_path());
  } catch (const fs::OsError& e) {
    throw BackendError::process(
        fmt::format("creating {}: {}", fs::quote_path(bundles_dir.parent_path()), fs::describe_os_error(e.errnum())));
  }
  create_dir(bundles_dir, S_IRWXU);
  set_dir_access(bundles_dir, userns ? (S_IRWXU | S_IXOTH) : S_IRWXU);
  if (images_dir) {
    // Something else standing at the cache's name holds no cached image to keep private; the tier's choice
    // warns that the cache cannot be made.
    struct stat st {};
    if (::mkdir(images_dir->c_str(), S_IRWXU) != 0 && errno == EEXIST && ::lstat(images_dir->c_str(), &st) == 0 &&
        !S_ISDIR(st.st_mode)) {
      return;
    }
    set_dir_access(*images_dir, S_IRWXU);
  }
}

namespace {

// Makes a restarted workspace keep the base its persistent tree is owned by (or was being shifted to when that
// shift was cut short), so that the tree needs no shift, or only the rest of that one.
void adopt_persistent_base(OciBackend& backend, Uuid workspace) {
  auto base = persistent_tree_slot_base(backend.settings().bundles_dir, workspace);
  if (!base) return;
  bool taken = backend.with_userns_bases([&](UsernsBaseTable& table) {
    if (auto mine = table.bases.find(workspace); mine != table.bases.end() && mine->second == *base) return false;
    for (const auto& [other, other_base] : table.bases) {
      if (other != workspace && other_base == *base) return true;
    }
    release_userns_base_in(table, workspace);
    table.used_slots.insert((*base - userns_first_base) >> 16);
    table.bases[workspace] = *base;
    return false;
  });
  if (taken) {
    log::warn(target,
              "the persistent workspace directory is owned under a base another live workspace" + std::string(18, ' ') +
                  "holds; it will be shifted to a fresh base for this open",
              {{"workspace", workspace.to_string()}, {"base", *base}});
  }
}

// With every slot taken, frees one whose holders are all entries seeded from bundles of earlier runs (none of
// them opened, running, closing or wedged now). False when every slot belongs to a workspace in use.
bool reclaim_seeded_slot(UsernsBaseTable& table, const std::set<Uuid>& in_use) {
  for (std::uint32_t slot = 0; slot < userns_slots; ++slot) {
    const std::uint32_t base = userns_first_base + slot * userns_span;
    bool busy = false;
    for (const auto& [holder, holder_base] : table.bases) {
      if (holder_base == base && in_use.contains(holder)) busy = true;
    }
    if (busy) continue;
    std::erase_if(table.bases, [base](const auto& entry) { return entry.second == base; });
    table.used_slots.erase(slot);
    return true;
  }
  return false;
}

// The open's user-namespace mapping. Per-workspace bases never fall back to another workspace's span: a full
// table gives up a slot only a leftover entry holds, or the open fails.
std::optional<UsernsMapping> allocate_open_mapping(OciBackend& backend, Uuid workspace) {
  const UsernsMode mode = backend.settings().userns_mode;
  if (mode != UsernsMode::per_workspace) return allocate_userns_base(backend, workspace);
  auto in_use = backend.with_table([](const WorkspaceTable& t) {
    auto admitted = t.admitted_ids();
    std::set<Uuid> ids(admitted.begin(), admitted.end());
    for (auto stage : {WorkspaceTable::Stage::opening, WorkspaceTable::Stage::live, WorkspaceTable::Stage::closing,
                       WorkspaceTable::Stage::wedged, WorkspaceTable::Stage::stranded}) {
      auto in_stage = t.ids(stage);
      ids.insert(in_stage.begin(), in_stage.end());
    }
    return ids;
  });
  bool exhausted = false;
  auto mapping = backend.with_userns_bases([&](UsernsBaseTable& table) -> std::optional<UsernsMapping> {
    if (!table.bases.contains(workspace) && table.used_slots.size() >= userns_slots &&
        !reclaim_seeded_slot(table, in_use)) {
      exhausted = true;
      return std::nullopt;
    }
    return allocate_userns_base_in(table, mode, workspace);
  });
  if (exhausted) {
    throw BackendError::process(fmt::format(
        "every one of the {} per-workspace user-namespace id ranges is held by another workspace; refusing to "
        "share one",
        userns_slots));
  }
  return mapping;
}

asio::awaitable<RootfsMode> assemble_without_userns(stdfs::path bundle, stdfs::path lower) {
  const stdfs::path rootfs = bundle / "rootfs";
  const stdfs::path upper = bundle / "upper";
  const stdfs::path work = bundle / "work";
  create_dir(upper);
  create_dir(work);
  if (!overlay_safe_path(lower) || !overlay_safe_path(bundle)) {
    log::debug(target, "overlayfs unavailable; copying the rootfs instead",
               {{"detail", "a path holds a character that overlay options cannot carry (',', ':' or '\\')"}});
  } else {
    std::vector<std::string> argv{"mount", "-t", "overlay", "overlay", "-o", overlay_options(lower, upper, work),
                                  rootfs.string()};
    auto run = co_await run_mount_command(std::move(argv));
    if (run.succeeded()) co_return RootfsMode::Overlay;
    if (!run.output) {
      log::debug(target, "cannot run mount; copying the rootfs instead", {{"error", run.failure}});
    } else {
      log::debug(target, "overlayfs unavailable; copying the rootfs instead", {{"detail", run.detail()}});
    }
  }
  co_await copy_tree_async(lower, rootfs);
  co_return RootfsMode::Copy;
}

asio::awaitable<RootfsMode> assemble_with_userns(stdfs::path bundle, stdfs::path lower, UsernsMapping mapping) {
  const stdfs::path rootfs = bundle / "rootfs";
  const stdfs::path idlower = bundle / "idlower";
  const stdfs::path upper = bundle / "upper";
  const stdfs::path work = bundle / "work";
  create_dir(idlower);
  create_dir(upper);
  create_dir(work);

  // Each fall-back below leaves no mount behind before the copy starts.
  if (!overlay_safe_path(bundle)) {
    log::debug(target, "overlayfs unavailable; copying the rootfs instead",
               {{"detail", "a path holds a character that overlay options cannot carry (',', ':' or '\\')"}});
    remove_dir_quietly(idlower);
    co_await shift_copy_tree_async(lower, rootfs, mapping);
    co_return RootfsMode::Copy;
  }

  std::vector<std::string> bind_argv{"mount", "--bind", "-o", idmap_option(mapping), lower.string(), idlower.string()};
  auto bind = co_await run_mount_command(std::move(bind_argv));
  if (!bind.succeeded()) {
    log::debug(target, "idmapped mounts unavailable; shift-copying the userns rootfs", {{"detail", bind.detail()}});
    remove_dir_quietly(idlower);
    co_await shift_copy_tree_async(lower, rootfs, mapping);
    co_return RootfsMode::Copy;
  }

  struct stat st {};
  const bool mapped = ::lstat(idlower.c_str(), &st) == 0 && st.st_uid >= mapping.uid_base &&
                      static_cast<std::uint64_t>(st.st_uid) < std::uint64_t{mapping.uid_base} + mapping.size;
  if (!mapped) {
    log::debug(target, "X-mount.idmap did not take effect (util-linux < 2.40?); shift-copying the userns rootfs");
    co_await unmount_quietly(idlower);
    remove_dir_quietly(idlower);
    co_await shift_copy_tree_async(lower, rootfs, mapping);
    co_return RootfsMode::Copy;
  }

  std::optional<std::string> chown_failure;
  const std::array<stdfs::path, 2> owned{upper, work};
  for (const auto& dir : owned) {
    if (::lchown(dir.c_str(), mapping.uid_base, mapping.gid_base) != 0) {
      chown_failure = fmt::format("chowning {}: {}", fs::quote_path(dir), fs::describe_os_error(errno));
      break;
    }
  }
  if (chown_failure) {
    co_await unmount_quietly(idlower);
    remove_dir_quietly(idlower);
    throw BackendError::process(*chown_failure);
  }

  std::vector<std::string> overlay_argv{"mount", "-t", "overlay", "overlay", "-o", overlay_options(idlower, upper, work),
                                        rootfs.string()};
  auto overlay = co_await run_mount_command(std::move(overlay_argv));
  if (overlay.succeeded()) co_return RootfsMode::Overlay;
  log::debug(target, "overlay over an idmapped lower failed; shift-copying instead", {{"detail", overlay.detail()}});
  co_await unmount_quietly(idlower);
  remove_dir_quietly(idlower);
  co_await shift_copy_tree_async(lower, rootfs, mapping);
  co_return RootfsMode::Copy;
}

// The stored image configuration beside the lower directory; none when it is missing or unreadable.
std::optional<image::ImageConfig> read_lower_image_config(const stdfs::path& lower) {
  const stdfs::path path = image_config_path(lower);
  std::string text;
  try {
    text = fs::read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text::is_valid_utf8(text)) return std::nullopt;
  try {
    return image::read_stored_image_config(text);
  } catch (const std::exception& e) {
    log::warn(target, "unreadable image configuration; using the default environment",
              {{"error", e.what()}, {"path", path}});
    return std::nullopt;
  }
}

// Stamps the workspace's project on what it writes: the overlay's upper layer or the copied tree, and its
// persistent directory. The error to fail the open with, or nothing.
std::optional<BackendError> apply_quota(OciBackend& backend, Uuid workspace, const stdfs::path& bundle,
                                        RootfsMode mode) {
  const auto& settings = backend.settings();
  const DiskLimit limit = *settings.disk_limit;
  std::optional<std::uint32_t> project;
  {
    std::lock_guard lock(backend.quota_mutex());
    project = allocate_quota_project(backend.quota_table(), workspace);
  }
  if (!project) return BackendError::process("disk-quota project ids exhausted");
  const bool copied = mode == RootfsMode::Copy;
  const stdfs::path covered = bundle / (copied ? "rootfs" : "upper");
  try {
    apply_workspace_quota(covered, settings.bundles_dir, *project, limit.bytes, limit.inodes, copied);
  } catch (const std::exception& e) {
    return quota_apply_failed(backend.quota_mutex(), backend.quota_table(), workspace, covered, e);
  }
  const stdfs::path persistent = persistent_workspace_dir(backend, workspace);
  std::error_code ec;
  if (stdfs::is_directory(persistent, ec)) {
    try {
      apply_workspace_quota(persistent, settings.bundles_dir, *project, limit.bytes, limit.inodes, true);
    } catch (const std::exception& e) {
      return quota_apply_failed(backend.quota_mutex(), backend.quota_table(), workspace, persistent, e);
    }
  }
  return std::nullopt;
}

}  // namespace

bool overlay_safe_path(const stdfs::path& path) {
  return path.native().find_first_of(",:\\") == std::string::npos;
}

std::string overlay_options(const stdfs::path& lower, const stdfs::path& upper, const stdfs::path& work) {
  return fmt::format("lowerdir={},upperdir={},workdir={}", lower.native(), upper.native(), work.native());
}

std::string idmap_option(const UsernsMapping& m) {
  return fmt::format("X-mount.idmap=u:0:{}:{} g:0:{}:{}", m.uid_base, m.size, m.gid_base, m.size);
}

asio::awaitable<stdfs::path> prepare_bundle(std::shared_ptr<OciBackend> backend, Uuid workspace, stdfs::path lower,
                                            OpenRequest request) {
  const auto& settings = backend->settings();
  const stdfs::path bundle = workspace_id_string(settings.bundles_dir, workspace);

  // A bundle left by an earlier open of this id (a crash, a failed open) would mix its upper layer, copies and
  // mounts into this one. The admission guarantees that no container of this id uses it any more.
  std::optional<BundleRemoval> stale;
  {
    struct stat st {};
    if (::lstat(bundle.c_str(), &st) == 0) stale = co_await remove_bundle(bundle);
  }
  if (stale && !stale->removed()) {
    const std::string why = stale->still_mounted ? std::string("a mount still stands in it") : *stale->left;
    throw BackendError::process(fmt::format("creating bundle {}: {}", fs::quote_path(bundle), why));
  }

  try {
    fs::make_directories(bundle / "rootfs");
  } catch (const std::exception& e) {
    const int err = fs::os_errnum(std::current_exception());
    throw BackendError::process(fmt::format("creating bundle {}: {}", fs::quote_path(bundle),
                                            err != 0 ? fs::describe_os_error(err) : std::string(e.what())));
  }

  if (settings.userns_mode == UsernsMode::per_workspace) adopt_persistent_base(*backend, workspace);
  const std::optional<UsernsMapping> mapping = allocate_open_mapping(*backend, workspace);
  restrict_workspace_access(settings, bundle, workspace, mapping);

  RootfsMode mode = RootfsMode::Copy;
  if (mapping) {
    mode = co_await assemble_with_userns(bundle, lower, *mapping);
  } else {
    mode = co_await assemble_without_userns(bundle, lower);
  }
  log::debug(target, "workspace rootfs assembled",
             {{"workspace", workspace.to_string()},
              {"kind", rootfs_mode_name(mode)},
              {"userns", settings.userns_mode != UsernsMode::off}});

  std::optional<BackendError> failure;
  auto shifted = co_await async::attempt(shift_persistent_tree_async(settings.bundles_dir, workspace, mapping));
  if (shifted.failed()) {
    failure = BackendError::process(
        fmt::format("preparing the persistent workspace directory: {}", error_message(shifted.error)));
  }
  if (!failure && settings.disk_limit && !settings.project_quotas_unavailable) {
    failure = apply_quota(*backend, workspace, bundle, mode);
  }
  if (failure) throw *failure;

  const auto image_config = read_lower_image_config(lower);
  write_bundle_config(*backend, bundle, workspace, request, image_config);
  co_return bundle;
}

}  // namespace wardend::sandbox::oci
