// Whether a host directory a workspace policy asks for may be bound into its container, and in which form.
// Only a source whose real path lies inside the operator's mount root is ever exposed; every refusal is a
// warning (target `daemon_sandbox::mounts`) and the open goes on without that bind.
//
// The runtime is never handed a source's path under the mount root: whoever can write there (a workload with a
// read-write bind of it, say) could swap a component for a link leading out between the check and the runtime's
// own lookup. The check keeps a handle on the very object it accepted, opened beneath the mount root without
// following any link, and the daemon binds that handle onto an entry of the bundle's "binds" directory (root's
// alone), which the configuration names instead. Those staged binds belong to the bundle: they stand until its
// removal (teardown.hpp) detaches them, before anything of the bundle is deleted.
//
// Propagation: a bind cloned from a source on a shared mount (systemd makes every mount shared) would join the
// source's peer group, and whatever the host mounted below the source later (an automount, a network share)
// would reach the running container, without the read-only flag the bind was given. The staged binds, and the
// "binds" directory they stand in, are private mounts: a workspace gets the source as it was checked, and
// nothing staged there shows in the other mount namespaces that share the data directory's mount.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "sandbox/oci/ocispec.hpp"

namespace wardend::sandbox::oci {

// One bind as the policy asked for it: host `source`, container `target`.
struct RequestedMount {
  std::string source;
  std::string target;
  bool read_only = false;
};

// True when `path` equals `root` or lies below it, compared component by component: repeated and trailing
// separators and "." components do not count, ".." is an ordinary component, and /procx is not under /proc.
bool path_is_within(std::string_view path, std::string_view root);

// The name of the kernel file system (proc, sysfs, devtmpfs, devpts, cgroup, debugfs, tracefs, securityfs,
// bpf and the like) the object open at `fd` lies on, told by the file system's type whatever the path it was
// found by; nothing for any other file system. Such a file system holds the kernel's settings and devices,
// never a workload's to be given.
std::optional<std::string> kernel_file_system(int fd);

// A bind that passed the checks: the mount with the real path that was checked as its source, and a path-only
// handle on the object found there.
struct CheckedBind {
  BindMount mount;
  fs::UniqueFd source;
};

// The bind to mount, or nothing (after its WARN). `mount_root` and `exec_roots` are real paths already; the
// source is resolved here (symbolic links followed), then opened beneath the mount root along that real path
// with no link followed at all: a link found on the way now (a swap since the resolution) refuses the bind. A
// source on a kernel file system, or with one mounted beneath it (the bind would carry it), is refused. The
// target is never looked up on the host.
std::optional<CheckedBind> validate_host_mount(const RequestedMount& request,
                                               const std::filesystem::path& mount_root,
                                               std::span<const std::filesystem::path> exec_roots);

// The bundle's directory of staged binds.
inline constexpr std::string_view staged_binds_dir = "binds";

// Makes the staging directory `dir` (just created) a private mount of its own, so that nothing bound in it
// propagates anywhere. Throws an Error caused by the OsError; nothing stays mounted then.
void make_staging_private(const std::filesystem::path& dir);

// Binds the object open at `source` (with whatever is mounted beneath it) onto `at`, a new entry made here as a
// directory or as an empty file after the object's type, every mount of the bind private. A lookup of `at` then
// finds that very object whatever becomes of the path it was found by. Throws an Error caused by the OsError.
void bind_checked_source(int source, const std::filesystem::path& at);

// Detaches every bind staged in `bundle`'s "binds" directory (each whole, with what is mounted beneath it), then
// the directory's own mount; nothing is deleted. A "binds" that is missing or not a directory is left alone.
// Never fails: what still stands is found by the caller's look at the bundle's mounts.
void unmount_staged_binds(const std::filesystem::path& bundle);

}  // namespace wardend::sandbox::oci
