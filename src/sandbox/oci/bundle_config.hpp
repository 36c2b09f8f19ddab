// The per-open decisions of a container workspace that end up in its OCI runtime configuration (network mode,
// cgroup path, host binds, the persistent /workspace bind, GPUs, environment, working directory, ceilings),
// written as "config.json" into its bundle directory. Called once per open, after the bundle's root filesystem
// is in place and before the runtime creates the container; blocking, file-system work done inline.
//
// Shared state changed: the open-network set (a claim that the open's failure path and the close release), the
// workspace's persistent directory (created when missing) and the host binds staged in the bundle's "binds"
// directory (mounts that the bundle's removal detaches, mounts.hpp). Everything else is built per call.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "image/documents.hpp"
#include "proto/policy.hpp"
#include "sandbox/error.hpp"
#include "sandbox/oci/mounts.hpp"
#include "sandbox/oci/ocispec.hpp"
#include "sandbox/oci/state.hpp"

namespace wardend::sandbox::oci {

using EnvList = std::vector<std::pair<std::string, std::string>>;
// Where the first pair of each name stands in an EnvList: one lookup per entry however long the list grows
// (an image configuration or a request may bring hundreds of thousands of entries).
using EnvIndex = std::unordered_map<std::string, std::size_t>;

// Replaces the value of the first pair named `name` (byte for byte) in place, else appends the pair. `index`
// holds the position of every name of `list` (empty for an empty list) and is kept so.
void set_env_var(EnvList& list, EnvIndex& index, std::string_view name, std::string_view value);

// Where the GPU probe looks: device nodes in "dev" under `dev_root`, driver files under `driver_root`. Both are
// "/" in the daemon; tests point them at a tree of their own. Driver files are bound at their path relative to
// `driver_root`.
struct GpuHost {
  std::filesystem::path dev_root = "/";
  std::filesystem::path driver_root = "/";
};

struct GpuGrant {
  std::vector<DeviceNode> devices;
  std::vector<BindMount> driver_files;
};

// The NVIDIA nodes of `gpus` GPUs that exist as character devices (nvidia0 .. nvidia<gpus-1>, then the control,
// UVM and modeset nodes) and, when there is one, the driver's user-space files. Only entries that exist are
// looked at, so a huge count costs nothing.
GpuGrant find_gpus(const GpuHost& host, std::uint32_t gpus);

// What the configuration reads and changes of the tier's shared state: the backend's own tables in the daemon,
// stand-ins in tests.
struct BundleConfigState {
  const OciSettings& settings;
  // Inserts the id into the open-network set unless another workspace holds it; returns that other id.
  std::function<std::optional<Uuid>(Uuid)> claim_open_net;
  // The workspace's user-namespace mapping (none when the mode is off); absent: none.
  std::function<std::optional<UsernsMapping>(Uuid)> allocate_userns = {};
  // Told the cgroup path the configuration asks for, when it asks for one.
  std::function<void(Uuid, const std::string&)> note_cgroup = {};
  // Makes the checked source of a host bind (a path-only descriptor) appear at a new entry of the bundle's
  // "binds" directory; throws when it cannot. The daemon binds it there (mounts.hpp); tests stand in.
  std::function<void(int, const std::filesystem::path&)> stage_host_bind = bind_checked_source;
  // Makes the "binds" directory, just created, a private mount before anything is staged in it (mounts.hpp);
  // throws when it cannot. Tests stand in.
  std::function<void(const std::filesystem::path&)> make_staging_private = oci::make_staging_private;
};

// Throws BackendError: HostBusy for an open-network conflict, Process for every other refusal (a request env
// entry that cannot be passed on, an environment and command too large to exec together, the persistent directory, a zero ceiling, encoding or writing the file). Every
// other problem is a warning and the workspace runs with less.
void write_bundle_config(const BundleConfigState& state, const std::filesystem::path& bundle_dir, Uuid workspace,
                         const std::optional<proto::WorkspacePolicy>& policy,
                         const std::map<std::string, std::string>& env,
                         const std::optional<image::ImageConfig>& image, const GpuHost& gpu_host = {});

inline void write_bundle_config(OciBackend& backend, const std::filesystem::path& bundle_dir, Uuid workspace,
                                const OpenRequest& request, const std::optional<image::ImageConfig>& image) {
  BundleConfigState state{backend.settings(), [&backend](Uuid id) { return backend.claim_open_net(id); },
                          [&backend](Uuid id) { return allocate_userns_base(backend, id); },
                          [&backend](Uuid id, const std::string& path) { backend.note_cgroup(id, path); }};
  write_bundle_config(state, bundle_dir, workspace, request.policy, request.env, image);
}

}  // namespace wardend::sandbox::oci
