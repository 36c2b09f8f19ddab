// Per-workspace disk caps as Linux project quotas: the start-up probe, the table of project ids in use, the
// stamping of a directory tree with a project id and the limits set on that project.
//
// Ownership: the `QuotaTable` belongs to the container tier's state and is guarded by one mutex there; the
// functions below that take the table with its mutex hold that mutex only for the table lookup or update,
// never across an ioctl, a `quotactl` or a tree walk. The ".backingFsBlockDev" node in the bundles
// directory is created on first use and stays between runs (the probe removes it when quotas are
// unavailable); the ids stamped on files go with the files.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/uuid.hpp"

namespace wardend::sandbox {

class BackendError;  // sandbox/error.hpp

// Project ids handed to workspaces: [quota_first_project, quota_last_project].
inline constexpr std::uint32_t quota_first_project = 1000000;
inline constexpr std::uint32_t quota_last_project = 0x7FFEFFFF;  // 2147418111
// The id the start-up probe uses, outside the workspaces' range.
inline constexpr std::uint32_t quota_probe_project = 0x7FFFFFF0;  // 2147483632

// Project ids of workspaces. `used` holds exactly the values of `by_workspace`; `next` is where the next
// search starts (0: at quota_first_project).
struct QuotaTable {
  std::map<Uuid, std::uint32_t> by_workspace;
  std::set<std::uint32_t> used;
  std::uint32_t next = 0;
};

// The workspace's project id: the one it already has, else the next free one after the previous allocation
// (wrapping to quota_first_project), or none when every id is taken. Call with the table's mutex held.
std::optional<std::uint32_t> allocate_quota_project(QuotaTable& table, Uuid workspace);
// Removes the workspace's id from the table and returns it, if it had one. Call with the mutex held.
std::optional<std::uint32_t> release_quota_project(QuotaTable& table, Uuid workspace);

// The table left by an earlier run: for each bundle directory named by a workspace id, the project id of its
// "upper" when that lies in the workspaces' range, else that of its "rootfs" when it does (a bundle built by
// copying carries its id on "rootfs" only). A bundles directory that cannot be listed gives an empty table.
QuotaTable restore_quota_ids(const std::filesystem::path& bundles_dir);
// The same with the reader of a path's project id given (read_project_id above).
using ProjectIdReader = std::function<std::optional<std::uint32_t>(const std::filesystem::path&)>;
QuotaTable restore_quota_ids(const std::filesystem::path& bundles_dir, const ProjectIdReader& read_id);
// Adds the ids that persistent workspace directories (named by workspace id in `persistent_dir`) still carry
// from an earlier run: a closed workspace's files keep its id, and handing that id to a new workspace would
// count those files against the new workspace's cap. A workspace already in the table, an id out of range or
// one already used is skipped; an unlistable directory adds nothing.
void restore_persistent_quota_ids(QuotaTable& table, const std::filesystem::path& persistent_dir);
void restore_persistent_quota_ids(QuotaTable& table, const std::filesystem::path& persistent_dir,
                                  const ProjectIdReader& read_id);

// Whether project quotas CANNOT be enforced for the filesystem of `bundles_dir` (true: unavailable). Sets,
// reads back and clears a limit on quota_probe_project through a probe directory; when unavailable, removes
// ".backingFsBlockDev" and warns once. Silent (and unavailable) when `bundles_dir` or the probe directory
// cannot be created.
bool probe_project_quotas(const std::filesystem::path& bundles_dir);

// 512-byte blocks covering `bytes`, rounded up: the unit of the kernel's block limits.
std::uint64_t quota_blocks(std::uint64_t bytes);

// Stamps `project` with the inherit flag on `path` (not following a symbolic link; any type but a regular
// file or a directory is left alone). Throws fs::OsError.
void set_project_id(const std::filesystem::path& path, std::uint32_t project);
// The project id of `path` (not following a symbolic link), or none when it cannot be read.
std::optional<std::uint32_t> read_project_id(const std::filesystem::path& path);

// The block-device node ".backingFsBlockDev" in `bundles_dir` for the filesystem holding it, made (or
// remade when it names another device) as needed. Throws fs::OsError, or Error
// "data_dir path contains an interior NUL".
std::filesystem::path backing_block_device(const std::filesystem::path& bundles_dir);

// Sets the hard block and inode limits of `project` on the filesystem of `bundles_dir`; 0 and 0 remove
// them. Throws as backing_block_device, or fs::OsError from quotactl.
void set_project_limit(const std::filesystem::path& bundles_dir, std::uint32_t project, std::uint64_t bytes,
                       std::uint64_t inodes);

// Stamps `dir` (and, when `recursive`, every regular file and directory below it, never through a symbolic
// link) with `project`, then sets the project's limits. A failure to stamp an object below `dir` is
// ignored; one on `dir` itself, a listing error or a limit error is thrown (fs::OsError or Error).
void apply_workspace_quota(const std::filesystem::path& dir, const std::filesystem::path& bundles_dir,
                           std::uint32_t project, std::uint64_t limit_bytes, std::uint64_t limit_inodes,
                           bool recursive);

// After apply_workspace_quota failed on `dir`: releases the workspace's id (under `mutex`) and returns the
// error the open fails with, "applying the per-workspace disk quota to {dir, quoted} failed: {error}".
BackendError quota_apply_failed(std::mutex& mutex, QuotaTable& table, Uuid workspace,
                                const std::filesystem::path& dir, const std::exception& error);

// Releases the workspace's id (under `mutex`) and removes that project's limits; a failure to remove them is
// logged at DEBUG and otherwise ignored.
void clear_disk_quota(std::mutex& mutex, QuotaTable& table, const std::filesystem::path& bundles_dir,
                      Uuid workspace);

}  // namespace wardend::sandbox
