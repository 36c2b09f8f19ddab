// Taking a container workspace apart, the one way every path does it (the close, the exit handling, the
// reconcile of wedged containers and a failed open): unwire the egress, delete the container through the
// runtime, remove the bundle, then give back what the workspace held. Each caller enters at its own first step
// (an open that failed before the runtime had the bundle starts at its removal) and moves the workspace table
// itself.
//
// Ownership and order: only a container the runtime deleted gives back the host resources the open took; one
// the runtime would not delete may still run on the bundle's mounts, so everything stays and the caller parks
// the workspace as wedged. A runtime that could not even be started (no descriptor left, say) has said nothing
// of the container: the delete is tried again after a few growing pauses, and failing that the caller parks the
// workspace as stranded, with everything it holds, for the next close or open of it (or the reconcile) to try
// again. A bundle whose "rootfs" or "idlower" is still mounted is never deleted: its lower
// layer is the shared image in the cache, so the image hold stays with it too; the disk quota and the
// user-namespace base go either way. Such a teardown is incomplete, and so is one whose bundle could not be
// removed for any other reason (a mount in it that is not the daemon's): a close reports it failed and parks
// the workspace as wedged, and the reconcile tries again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/uuid.hpp"
#include "sandbox/oci/mountinfo.hpp"
#include "sandbox/oci/state.hpp"

namespace wardend::sandbox::oci {

class OciBackend;

// What became of a bundle directory.
struct BundleRemoval {
  // A mount still stands in it after the unmounts: nothing of it was deleted.
  bool still_mounted = false;
  // Nothing is mounted, but the tree could not be removed: why.
  std::optional<std::string> left;
  // Gone (or never there).
  bool removed() const { return !still_mounted && !left; }
};

// Unmounts the bundle's "rootfs" and "idlower" where they are mounted (plain unmounts while the point stays
// mounted, and one lazy detach when a plain one fails; a symbolic link there is no mount and is not followed)
// and detaches the host binds staged in its "binds" (mounts.hpp), then removes the tree without following a
// link, unless "rootfs" or "idlower" is still mounted. Any other mount in the
// bundle (one at "upper/x", say) is not the daemon's to take down: the tree is then left whole, `left` naming
// the mount points. Every outcome is logged; a bundle that is not there is removed.
boost::asio::awaitable<BundleRemoval> remove_bundle(std::filesystem::path bundle);

// Whether `remove_bundle` takes down a mount standing at `in_bundle`, a path relative to the bundle: "rootfs",
// "idlower", the staging directory "binds" and every bind staged in it, and whatever is mounted beneath them.
bool bundle_removal_unmounts(const std::filesystem::path& in_bundle);

// What a workspace gives back once its bundle's removal has ended as `removal` says: the image hold (kept while
// the bundle is still mounted), the disk quota and the user-namespace base, in that order.
void release_after_bundle(OciBackend& backend, Uuid workspace, const BundleRemoval& removal);

// The workspace's bundle removed, then `release_after_bundle`.
boost::asio::awaitable<BundleRemoval> remove_bundle_and_release(std::shared_ptr<OciBackend> backend, Uuid workspace);

// What a delete the runtime refused is taken to mean.
enum class RefusedDelete : std::uint8_t {
  keeps_container,  // the container may still exist
  // The runtime may refuse to delete a name it never registered (a create that failed early): a state that
  // proves the container gone counts as deleted.
  ask_state,
};

// What came of a teardown.
struct Teardown {
  // The runtime's error when it would not delete the container: nothing else was given back.
  std::optional<std::string> refused;
  // Why the runtime could not be started to delete the container, at any of the tries: nothing else was given
  // back, and nothing is known of the container.
  std::optional<std::string> not_started;
  // The container was deleted, but something of it stands: processes that survived SIGKILL, or a bundle that
  // could not be removed (a mount in it, `remove_bundle`); what it is.
  std::optional<std::string> left;

  bool complete() const { return !refused && !not_started && !left; }
  // What the table makes of it (OciBackend::forget_workspace): an incomplete one counts as refused.
  OciBackend::TeardownEnd end() const {
    if (not_started) return OciBackend::TeardownEnd::not_started;
    return complete() ? OciBackend::TeardownEnd::complete : OciBackend::TeardownEnd::refused;
  }
};

// The pauses before the tries of a delete after the first, while the runtime cannot be started.
inline constexpr std::chrono::seconds delete_start_retry_pauses[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                                     std::chrono::seconds(4)};

// The whole teardown: the egress unwired, the container deleted, what the daemon recorded of it ended
// (recorded.hpp; its cgroups only where no other workspace uses them), then `remove_bundle_and_release`.
boost::asio::awaitable<Teardown> take_container_down(std::shared_ptr<OciBackend> backend, Uuid workspace,
                                                     RefusedDelete refused);

// Whether `path` itself is a mount point according to /proc/self/mountinfo; true whenever that cannot be
// told (a path that does not exist is not).
bool is_mount_point(const std::filesystem::path& path);

// The piece of `is_mount_point` on given text (a field decoded as mountinfo.hpp does): whether some line of
// `mountinfo` names exactly `canonical`.
bool mountinfo_lists(std::string_view mountinfo, const std::string& canonical);

// The mount points at `path` or beneath it according to /proc/self/mountinfo, each once, in the order listed;
// nullopt when that cannot be told (mountinfo unreadable, the path not resolvable); none for a path that does
// not exist. What is mounted there later is not seen: a removal still refuses to enter another mount.
std::optional<std::vector<std::filesystem::path>> mount_points_beneath(const std::filesystem::path& path);

// Its pieces on given text: every mount-point field of `mountinfo`, decoded; and those that are `canonical` or
// lie beneath it, each once.
std::vector<std::string> mountinfo_points(std::string_view mountinfo);
std::vector<std::string> mountinfo_points_beneath(std::string_view mountinfo, const std::string& canonical);

}  // namespace wardend::sandbox::oci
