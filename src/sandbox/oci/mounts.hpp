// Whether a host directory a workspace policy asks for may be bound into its container, and in which form.
// Only a source whose real path lies inside the operator's mount root is ever exposed; every refusal is a
// warning (target `daemon_sandbox::mounts`) and the open goes on without that bind.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sandbox/oci/ocispec.hpp"

namespace wardend::sandbox::oci {

// One bind as the policy asked for it: host `source`, container `target`.
struct RequestedMount {
  std::string source;
  std::string target;
  bool read_only = false;
};

// True when `path` equals `root` or lies below it, compared component by component: repeated and trailing
// separators and "." components do not count, ".." is an ordinary component, and /procx is not under /proc.
bool path_is_within(std::string_view path, std::string_view root);

// The bind to mount, or nothing (after its WARN). `mount_root` and `exec_roots` are real paths already; the
// source is resolved here (symbolic links followed), the target is never looked up on the host.
std::optional<BindMount> validate_host_mount(const RequestedMount& request,
                                             const std::filesystem::path& mount_root,
                                             std::span<const std::filesystem::path> exec_roots);

}  // namespace wardend::sandbox::oci
