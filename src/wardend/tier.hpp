// The workspace tier, chosen once at the start of `run`.
#pragma once

#include <memory>

#include "sandbox/backend.hpp"
#include "wardend/run_settings.hpp"

namespace wardend {

sandbox::PortSource port_source_of(const WorkspacePort& port);

// Degrades with a warning wherever a workspace can still run. Throws only when the settings ask for the
// container tier, which this build does not have.
std::shared_ptr<sandbox::WorkspaceBackend> build_workspace_backend(const RunSettings& settings);

}  // namespace wardend
