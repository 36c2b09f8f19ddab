// Where each container workspace keeps its files between opens: a directory outside the bundle (which every
// close removes), bound read-write at /workspace in the container. Nothing here removes one.
#pragma once

#include <filesystem>

#include "base/uuid.hpp"
#include "sandbox/oci/state.hpp"

namespace wardend::sandbox::oci {

// `dir` joined with the workspace id in hyphenated lower case.
std::filesystem::path workspace_id_string(const std::filesystem::path& dir, Uuid workspace);

// "workspaces/<id>" beside the bundles directory, or inside it when it has no parent. Touches nothing.
std::filesystem::path persistent_workspace_dir(const std::filesystem::path& bundles_dir, Uuid workspace);
inline std::filesystem::path persistent_workspace_dir(const OciBackend& backend, Uuid workspace) {
  return persistent_workspace_dir(backend.settings().bundles_dir, workspace);
}

// Creates the persistent directory (parents included, 0777 less the umask) when missing and returns its path.
// Throws fs::OsError, unwrapped.
std::filesystem::path create_persistent_dir(const std::filesystem::path& bundles_dir, Uuid workspace);

}  // namespace wardend::sandbox::oci
