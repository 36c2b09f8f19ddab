// A workspace's OCI bundle: its directory under the bundles directory, the root filesystem assembled over the
// image (an overlay, idmapped when the workspace has a user namespace, or a private copy where the host cannot
// mount one), the persistent directory shifted to the open's ids, the disk quota, and "config.json".
//
// Ownership: the bundle directory belongs to the open that prepares it until the runtime is given it; from then
// on to the container's teardown. The mounts that stand in it ("rootfs", and "idlower" under an idmapped
// overlay) live until the teardown (teardown.hpp) takes them down. The user-namespace and quota tables are
// locked only around their own updates.
//
// Access: each preparation sets who may pass on the way down to the workspace's files. Only the container's
// own mapped root passes into its bundle; no other host user may list or read a bundle or a persistent
// directory (see restrict_workspace_access in bundle.cpp).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/uuid.hpp"
#include "sandbox/error.hpp"
#include "sandbox/oci/state.hpp"

namespace wardend::sandbox::oci {

// Whether `path` may stand inside an overlay option string: ",", ":" and "\" separate or escape its fields,
// and no escaping is attempted, so a path holding one of them is never mounted over.
bool overlay_safe_path(const std::filesystem::path& path);

// "lowerdir={},upperdir={},workdir={}".
std::string overlay_options(const std::filesystem::path& lower, const std::filesystem::path& upper,
                            const std::filesystem::path& work);

// "X-mount.idmap=u:0:{base}:{size} g:0:{base}:{size}".
std::string idmap_option(const UsernsMapping& mapping);

// Gives one directory `mode`, and `group` when one is given. A symbolic link standing at the name is not
// followed: it fails the step. Throws BackendError (Process): "restricting access to {dir}: ...".
void set_dir_access(const std::filesystem::path& dir, mode_t mode, std::optional<gid_t> group = std::nullopt);

// The tier's own directories in the data directory, made when missing and given their modes before any open:
// "bundles" owner-only, or one that others may pass but never list when workspaces run in a user namespace
// (their mapped roots walk through it to their bundles), and the image cache, when there is one, owner-only
// (the cached trees and their configurations, environment included, are nobody else's; a file in its place is
// left for the tier's choice to report). Modes an earlier run left wider are narrowed. Throws BackendError (Process): "creating {dir}: ..." or "restricting access to {dir}:
// ...".
void restrict_tier_dirs(const std::filesystem::path& bundles_dir, const std::optional<std::filesystem::path>& images_dir,
                        bool userns);

// Builds the bundle of one open from the lower directory (a cached image or the operator's root filesystem)
// and returns its directory. A bundle an earlier open of the same id left behind is unmounted and removed
// first. Throws BackendError: Process for every failure of its own, HostBusy from the configuration. A failure
// leaves what it built (mounts included) for the caller's teardown (`remove_bundle_and_release`).
boost::asio::awaitable<std::filesystem::path> prepare_bundle(std::shared_ptr<OciBackend> backend, Uuid workspace,
                                                             std::filesystem::path lower, OpenRequest request);

}  // namespace wardend::sandbox::oci
