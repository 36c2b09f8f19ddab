#include "sandbox/oci/persistent.hpp"

#include "base/fs.hpp"

namespace wardend::sandbox::oci {

std::filesystem::path workspace_id_string(const std::filesystem::path& dir, Uuid workspace) {
  return dir / workspace.to_string();
}

std::filesystem::path persistent_workspace_dir(const std::filesystem::path& bundles_dir, Uuid workspace) {
  // Without a parent (the root directory, an empty path) the directory keeps its workspaces inside itself. A
  // trailing separator names the same directory, whose parent is the one before it.
  if (bundles_dir.empty() || !bundles_dir.has_relative_path()) {
    return workspace_id_string(bundles_dir / "workspaces", workspace);
  }
  auto dir = bundles_dir.has_filename() ? bundles_dir : bundles_dir.parent_path();
  return workspace_id_string(dir.parent_path() / "workspaces", workspace);
}

std::filesystem::path create_persistent_dir(const std::filesystem::path& bundles_dir, Uuid workspace) {
  auto dir = persistent_workspace_dir(bundles_dir, workspace);
  fs::make_directories(dir);
  return dir;
}

}  // namespace wardend::sandbox::oci
