// The workspace tier, chosen once at the start of `run`: the decision with every host probe and every log
// line it makes (`choose_tier`), then the construction of the chosen backend.
#pragma once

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
  std::filesystem::path container_tier_lock = container_tier_lock_path();
};

// Each problem of the host narrows what the daemon offers and says so in a warning. Runs the container
// tier's probes only once that tier is chosen and its host lock is taken; the lock is the one failure:
// `acquire_container_tier_lock`'s errors (another daemon runs the container tier here) end the start.
TierChoice choose_tier(const RunSettings& settings, const TierHost& host = {});

// The chosen backend and, for the container tier, the host lock it runs under: the daemon keeps both for its
// whole life, the lock released last.
struct WorkspaceTier {
  std::optional<ContainerTierLock> host_lock;
  std::shared_ptr<sandbox::WorkspaceBackend> backend;
};

WorkspaceTier build_workspace_backend(const RunSettings& settings);

}  // namespace wardend
