// A workspace's private root filesystem: a copy of the image directory into the bundle's "rootfs", made when
// the root cannot be an overlay. `copy_tree` keeps the daemon as owner of everything; `shift_copy_tree` gives
// each copied object an owner inside the workspace's user-namespace range in the same walk.
//
// Ownership: the walks own nothing beyond their own descriptors (two directories, one file, at a time); each
// runs on one blocking-pool thread and touches only the destination it was given. The source is never written
// and no link in it is followed: every directory is opened beneath the source's root without crossing a
// symbolic link, and special files are refused without being opened.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "sandbox/oci/userns.hpp"

namespace wardend::sandbox::oci {

// The host id that container id `id` maps to: `base` + min(id, size - 1) (size - 1 is 0 for a size of 0);
// a sum beyond 32 bits is 4294967295, the id that chown leaves unchanged.
std::uint32_t shifted_id(std::uint32_t base, std::uint32_t id, std::uint32_t size);

// Copies the tree at `source` into the existing, empty `destination`. Symbolic links are copied as links
// (their target text unchanged), directories and regular files with their permission bits (directories get
// theirs last, deepest first); hard links become separate files; owners, times and extended attributes are not
// copied. A device node, FIFO or socket fails the copy. Blocking. Throws BackendError (Process) with the
// first failure: "reading {}: {}", "stat {}: {}", "lstat {}: {}", "readlink {}: {}", "symlink {}: {}",
// "mkdir {}: {}", "copy to {}: {}" or "chmod {}: {}" (the path quoted).
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

// copy_tree where every object, the destination root included, is owned by the source's owner shifted into
// `mapping` (`lchown_shifted`), and the destination root takes the source root's mode. Failures as copy_tree's,
// and "lchown {}: {}".
void shift_copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                     const UsernsMapping& mapping);

// Changes the owner of `path` itself (a symbolic link is not followed) to the shifted `uid` and `gid`.
// Throws BackendError (Process) "lchown {}: {}".
void lchown_shifted(const std::filesystem::path& path, std::uint32_t uid, std::uint32_t gid,
                    const UsernsMapping& mapping);

// The walks on the blocking pool, awaited. A walk's own failure comes out unchanged; a pool task that ends
// without a result fails with "rootfs copy task failed: {}" and "userns rootfs shift-copy task failed: {}".
boost::asio::awaitable<void> copy_tree_async(std::filesystem::path source, std::filesystem::path destination);
boost::asio::awaitable<void> shift_copy_tree_async(std::filesystem::path source,
                                                   std::filesystem::path destination, UsernsMapping mapping);

}  // namespace wardend::sandbox::oci
