// The OCI runtime configuration of a workspace container ("config.json" in its bundle): everything that does not
// depend on the open (PID 1 wrapper, capabilities, pseudo-filesystems, namespaces, seccomp denylist, masked and
// read-only kernel paths, device allowlist) fixed here, the per-open decisions taken from an `OciSpecInput`.
// Pure: nothing here touches the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "sandbox/oci/userns.hpp"

namespace wardend::sandbox::oci {

// Where the daemon's own executable is bound inside every container, and run as PID 1.
inline constexpr std::string_view init_target = "/sbin/tarnwick-init";

// The RLIMIT_NOFILE a workspace process gets when the daemon itself may hand it out.
inline constexpr std::uint64_t nofile_hard_default = 65536;
inline constexpr std::uint64_t nofile_soft_default = 8192;

struct BindMount {
  std::string source;  // host path
  std::string target;  // absolute path inside the container
  bool read_only = false;
  bool allow_exec = false;  // false: "noexec"

  friend bool operator==(const BindMount&, const BindMount&) = default;
};

struct DeviceNode {
  std::string path;  // "/dev/" followed by the node name
  std::uint32_t major = 0;
  std::uint32_t minor = 0;

  friend bool operator==(const DeviceNode&, const DeviceNode&) = default;
};

struct ResourceCeilings {
  std::optional<std::uint64_t> memory_limit;  // bytes
  std::optional<std::uint64_t> pids_limit;
  std::optional<std::uint64_t> cpu_quota;  // microseconds per period
  std::uint64_t cpu_period = 100000;       // microseconds

  friend bool operator==(const ResourceCeilings&, const ResourceCeilings&) = default;
};

struct OciSpecInput {
  ResourceCeilings resources;
  std::vector<std::string> args;  // the workspace command
  std::vector<std::string> env;   // "name=value"
  std::string cwd;
  std::string arch;  // "x86_64" or "aarch64"; another value leaves seccomp's architectures out
  std::vector<BindMount> mounts;
  std::vector<DeviceNode> devices;
  std::optional<std::string> cgroups_path;
  std::optional<std::string> init_path;  // host path of the daemon's executable
  std::optional<UsernsMapping> userns;
  bool readonly_root = false;
  bool own_netns = true;
  // The hard RLIMIT_NOFILE of the workspace process. The runtime cannot raise a limit above the one it inherits
  // from the daemon (setrlimit fails and the container never starts), so the caller passes
  // `nofile_hard_limit()`; the soft limit is 8192 or this, whichever is lower.
  std::uint64_t nofile_limit = nofile_hard_default;
};

// The document, its objects' members in ascending byte order of their keys, arrays in their fixed order.
json::Value build_oci_spec(const OciSpecInput& input);

// The bytes of "config.json": two blanks of indentation per level, every object's keys in ascending byte order
// (as the runtimes' own tools write them), no final newline.
std::string config_json_text(const json::Value& document);

// One bind mount entry. Besides "rbind", "nosuid", "nodev" and "ro"/"noexec" (which apply to the top mount
// only), the recursive forms "rnosuid", "rnodev" and "rro"/"rnoexec" reach every mount below the source as
// well: without them a tmpfs mounted below a directory bound read-only stays writable inside the container.
// "rprivate" keeps the host's later mounts below the source out of the container, as container engines do.
json::Value oci_mount(const BindMount& mount);

// The architecture this daemon is built for: "x86_64" or "aarch64" (the compiler's name otherwise).
std::string_view build_arch();

// 65536, or the daemon's own hard RLIMIT_NOFILE when that is lower.
std::uint64_t nofile_hard_limit();

}  // namespace wardend::sandbox::oci
