// Persistent workspace directories: the per-workspace directory on the host that outlives every container of
// the workspace (bind-mounted at "/workspace"), and the shift of its owners to the user-namespace range of the
// open at hand, since a re-opened workspace may get another range.
//
// Ownership: nothing here holds state in memory; the shift walks the tree through its own descriptors and
// touches only owners. The tree's content was written by the workspace, so the walk follows no link and opens no
// file: every directory is opened beneath the persistent directory without crossing a symbolic link, and every
// owner change acts on the name itself. A shift under way is recorded on disk beside the tree ("<id>.shift" in
// "workspaces", the daemon's alone) from before its first owner change until after its last, so that one cut
// short by a crash or a failure is finished by the next open instead of leaving the owners mixed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/uuid.hpp"
#include "sandbox/oci/state.hpp"
#include "sandbox/oci/userns.hpp"

namespace wardend::sandbox::oci {

// `directory` joined with the workspace id text: a bundle directory when `directory` is the bundles directory.
std::filesystem::path workspace_id_string(const std::filesystem::path& directory, Uuid workspace);

// The persistent directory: "workspaces/<id>" beside the bundles directory, or inside the bundles directory
// when it has no parent ("/" or an empty path). Nothing on disk is touched.
std::filesystem::path persistent_workspace_dir(const std::filesystem::path& bundles_dir, Uuid workspace);
inline std::filesystem::path persistent_workspace_dir(const OciBackend& backend, Uuid workspace) {
  return persistent_workspace_dir(backend.settings().bundles_dir, workspace);
}

// The base of the user-namespace slot that owns a tree whose top directory is owned by `uid`: the slot base
// when uid lies in one of the 256 slots from 1000000, else 0 (ordinary host ids).
std::uint32_t persistent_owner_base(std::uint32_t uid);

// The slot base a workspace's persistent tree is owned under: the base a shift left under way is taking it to,
// else its top directory's owner's slot base; nothing when neither lies in a slot (no tree yet, host ids).
std::optional<std::uint32_t> persistent_tree_slot_base(const std::filesystem::path& bundles_dir, Uuid workspace);

// Called with an entry's path relative to the tree's top before its owner is changed: a test's way to cut a
// shift short at a chosen entry (by throwing, or by ending the process).
using ShiftHook = std::function<void(const std::filesystem::path&)>;

// Creates the persistent directory (parents included) and, with a mapping, shifts every owner in its tree from
// the tree's owner base to the mapping's bases; returns the directory's path. Ids inside the old range keep
// their offset, ids outside it land on the new base, and ids already inside the new range are left as they
// are, so that a shift run again over entries it already moved moves none of them twice. A shift left under
// way (its record beside the tree) is finished first, to the bases it recorded, whatever this open's are; the
// top directory changes owner last and the record goes once every entry is on disk, so a tree reads as on a
// base only once all of it is. Nothing is changed when the tree is already on the uid base and no shift is under
// way; without a mapping owners are never touched. Logs INFO "shifting the persistent workspace tree to this
// open's userns base" before a shift and "finishing the persistent workspace tree's shift that was cut short"
// before finishing one. Blocking (a walk of the whole tree). Throws the file-system error (OsError) without
// context, or BackendError for an unreadable record or ranges that overlap; callers add context.
std::filesystem::path shift_persistent_tree(const std::filesystem::path& bundles_dir, Uuid workspace,
                                            const std::optional<UsernsMapping>& mapping,
                                            const ShiftHook& before_change = {});

// The directory made (parents included) with no owner touched: the open's step while user namespaces are off.
inline std::filesystem::path create_persistent_dir(const std::filesystem::path& bundles_dir, Uuid workspace) {
  return shift_persistent_tree(bundles_dir, workspace, std::nullopt);
}

// shift_persistent_tree on the blocking pool, awaited; its error comes out unchanged.
boost::asio::awaitable<std::filesystem::path> shift_persistent_tree_async(std::filesystem::path bundles_dir,
                                                                          Uuid workspace,
                                                                          std::optional<UsernsMapping> mapping);

}  // namespace wardend::sandbox::oci
