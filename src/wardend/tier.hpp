// The workspace tier, chosen once at the start of `run`: the decision with every host probe and every log
// line it makes (`choose_tier`), then the construction of the chosen backend.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sandbox/backend.hpp"
#include "sandbox/oci/state.hpp"
#include "sandbox/oci/userns.hpp"
#include "wardend/lock.hpp"
#include "wardend/run_settings.hpp"

namespace wardend {

sandbox::PortSource port_source_of(const WorkspacePort& port);

// Bare processes; with no command every open is refused as not configured.
struct ProcessTierChoice {
  std::optional<std::vector<std::string>> command;
};

// The container tier's starting values, the user-namespace bases its bundles on disk already use, and the
// host's container-tier lock, taken before the tier's first probe touched the host.
struct ContainerTierChoice {
  sandbox::oci::OciSettings settings;
  sandbox::oci::UsernsBaseTable userns_bases;
  std::optional<ContainerTierLock> host_lock;
};

using TierChoice = std::variant<ProcessTierChoice, ContainerTierChoice>;

// Where the choice looks at the host; a test points these at its own files.
struct TierHost {
  std::filesystem::path etc = "/etc";
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
  std::optional<std::filesystem::path> container_tier_lock = container_tier_lock_path();
};

// A directory that other users may not pass (no search bit for others), with its mode.
struct ClosedDir {
  std::filesystem::path dir;
  mode_t mode = 0;
};

// The first directory on the way from "/" down to `dir` (`dir` itself left out, symbolic links resolved) that
// other users cannot pass; nullopt when they pass every one.
std::optional<ClosedDir> first_impassable_ancestor(const std::filesystem::path& dir);

// Each problem of the host narrows what the daemon offers and says so in a warning (no place for the host lock
// included, and, for a daemon not run as root, a container that `oci::probe_container` could not make: the
// process tier then). Runs the container tier's probes only once that tier is chosen and its host
// lock is taken. What ends the start: --userns with a directory above the data directory that others cannot
// pass ("refusing to start with --userns: {dir} ..."), `acquire_container_tier_lock`'s errors (another daemon
// runs the container tier here), and the tier's directories that cannot be made private
// ("failed to prepare the container tier's directories").
TierChoice choose_tier(const RunSettings& settings, const TierHost& host = {});

// The chosen backend and, for the container tier, the host lock it runs under: the daemon keeps both for its
// whole life, the lock released last.
struct WorkspaceTier {
  std::optional<ContainerTierLock> host_lock;
  std::shared_ptr<sandbox::WorkspaceBackend> backend;
};

WorkspaceTier build_workspace_backend(const RunSettings& settings);

}  // namespace wardend
