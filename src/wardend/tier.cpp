#include "wardend/tier.hpp"

#include <system_error>

#include "base/error.hpp"
#include "base/log.hpp"
#include "sandbox/runtime_probe.hpp"

namespace wardend {
namespace {

constexpr std::string_view target = "wardend::run";

std::shared_ptr<sandbox::WorkspaceBackend> process_tier(const RunSettings& s,
                                                        std::optional<std::vector<std::string>> command) {
  return sandbox::make_process_backend(std::move(command), s.workspace_root, port_source_of(s.workspace_port));
}

}  // namespace

sandbox::PortSource port_source_of(const WorkspacePort& port) {
  if (const auto* fixed = std::get_if<FixedPort>(&port)) return sandbox::PortSource::fixed(fixed->port);
  if (const auto* range = std::get_if<cli::PortRange>(&port)) return sandbox::PortSource::range(range->start, range->end);
  return sandbox::PortSource::none();
}

std::shared_ptr<sandbox::WorkspaceBackend> build_workspace_backend(const RunSettings& s) {
  if (!s.workspace_rootfs && !s.images_dir) {
    log::warn(target,
              "neither a workspace rootfs nor an image cache is configured; running workspaces as BARE PROCESSES with "
              "no isolation. Pass --workspace-rootfs or --enable-image-pull to use the container tier.");
    return process_tier(s, s.workspace_command);
  }
  if (s.workspace_rootfs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*s.workspace_rootfs, ec)) {
      log::warn(target, "the configured workspace rootfs is not a directory; falling back to BARE PROCESSES with no isolation",
                {{"rootfs", *s.workspace_rootfs}});
      return process_tier(s, s.workspace_command);
    }
  }
  if (!sandbox::find_runtime()) {
    log::warn(target,
              "no OCI runtime found on PATH (looked for crun and runc); running workspaces as BARE PROCESSES with no "
              "isolation");
    return process_tier(s, s.workspace_command);
  }
  if (!s.workspace_command) {
    log::warn(target, "no workspace command configured; opens will be refused");
    return process_tier(s, std::nullopt);
  }
  throw Error(
      "container tier not built yet — run without --workspace-rootfs and --enable-image-pull to use the process tier");
}

}  // namespace wardend
