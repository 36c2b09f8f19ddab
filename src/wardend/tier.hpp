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
#include "wardend/run_settings.hpp"

namespace wardend {

sandbox::PortSource port_source_of(const WorkspacePort& port);

// Bare processes; with no command every open is refused as not configured.
struct ProcessTierChoice {
  std::optional<std::vector<std::string>> command;
};

// The container tier's starting values and the user-namespace bases its bundles on disk already use.
struct ContainerTierChoice {
  sandbox::oci::OciSettings settings;
  sandbox::oci::UsernsBaseTable userns_bases;
};

using TierChoice = std::variant<ProcessTierChoice, ContainerTierChoice>;

// Where the choice looks at the host; a test points these at its own files.
struct TierHost {
  std::filesystem::path etc = "/etc";
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
};

// Never fails: each problem narrows what the daemon offers and says so in a warning. Runs the container
// tier's probes only once that tier is chosen.
TierChoice choose_tier(const RunSettings& settings, const TierHost& host = {});

std::shared_ptr<sandbox::WorkspaceBackend> build_workspace_backend(const RunSettings& settings);

}  // namespace wardend
