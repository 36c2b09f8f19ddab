// Taking a container workspace apart: the one teardown sequence of the container tier, the close and the
// exit handling built on it, and the safe removal of a bundle directory.
//
// Ownership and order: a teardown unwires the egress first (whatever the runtime then says), then deletes the
// container through the runtime. Only a container the runtime deleted gives back the host resources the open
// took: its bundle (mounts first), its image hold, its disk quota and its user-namespace base. A container the
// runtime would not delete may still run on the bundle's mounts, so all of those stay and the workspace is
// parked as wedged for the reconcile task. A bundle whose "rootfs" or "idlower" is still mounted is never
// deleted: its lower layer is the shared image in the cache, and so the image hold stays with it too.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/uuid.hpp"

namespace wardend::sandbox::oci {

class OciBackend;

// Takes down what the container holds; false when the runtime would not delete it (the bundle, the image
// hold, the quota and the userns base are then kept, for the reconcile task).
boost::asio::awaitable<bool> teardown_container(std::shared_ptr<OciBackend> backend, Uuid workspace);

// Runs after `begin_container_close` allowed the close: tears the container down and forgets it (wedged
// when the teardown was incomplete). Throws BackendError (Process) "workspace {} could not be fully torn
// down; its container may be wedged and is retained for the next reconcile".
boost::asio::awaitable<void> close_container_workspace(std::shared_ptr<OciBackend> backend, Uuid workspace);

// A live workspace whose container died: moved to closing, reported, torn down and forgotten. False (and
// nothing done) when the workspace was not live: a close already runs, or its open tears it down.
boost::asio::awaitable<bool> handle_container_exit(std::shared_ptr<OciBackend> backend, Uuid workspace);

// Unmounts the bundle's "rootfs" and "idlower" (one plain, then one lazy attempt each), then removes the
// directory, unless one of them is still mounted: then nothing is deleted. Every outcome is logged. Returns
// false exactly when it refused a still-mounted bundle, so that the caller keeps the image under it held.
boost::asio::awaitable<bool> remove_bundle(std::filesystem::path bundle);

// Whether `path` itself is a mount point according to /proc/self/mountinfo; true whenever that cannot be
// told (a path that does not exist is not).
bool is_mount_point(const std::filesystem::path& path);

// The pieces of `is_mount_point`, on given text: a mountinfo mount-point field with its octal escapes ("\040"
// for a space) decoded; and whether some line of `mountinfo` names exactly `canonical`.
std::string decode_mountinfo_field(std::string_view field);
bool mountinfo_lists(std::string_view mountinfo, const std::string& canonical);

// The last step of the stop sweep: every leftover of this daemon's naming (see sweep.hpp).
boost::asio::awaitable<void> sweep_leftovers_at_stop(std::shared_ptr<OciBackend> backend);

}  // namespace wardend::sandbox::oci
