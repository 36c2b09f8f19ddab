// The small, fixed description of the host sent with every enrollment request and printed by `doctor`.
// Probed afresh each time; nothing is cached or stored.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace wardend::enroll {

// The architecture the daemon was built for.
enum class HostArch { X86_64, Aarch64, Other };

#if defined(__x86_64__)
inline constexpr HostArch build_arch = HostArch::X86_64;
#elif defined(__aarch64__)
inline constexpr HostArch build_arch = HostArch::Aarch64;
#else
inline constexpr HostArch build_arch = HostArch::Other;
#endif

// "X86_64", "Aarch64", "Other": the form logs and `doctor` show.
std::string_view variant_name(HostArch arch);
// "x86_64", "aarch64", "other": the JSON form.
std::string_view json_name(HostArch arch);

// This daemon always runs in userspace.
enum class HostMode { userspace, kernel };

struct HostFacts {
  HostArch arch = build_arch;
  std::string kernel;  // the kernel release, or "unknown"
  bool has_kvm = false;
  bool has_userns = false;
  HostMode mode = HostMode::userspace;
  std::string daemon_version;
};

// The files the probe looks at; tests point them elsewhere.
struct HostProbePaths {
  std::filesystem::path kvm = "/dev/kvm";
  std::filesystem::path user_ns = "/proc/self/ns/user";
  std::filesystem::path userns_clone = "/proc/sys/kernel/unprivileged_userns_clone";
};

// Never fails: whatever cannot be read gives its documented fallback.
HostFacts probe_host_facts(const HostProbePaths& paths = {});

// One compact JSON object: arch, kernel, has_kvm, has_userns, mode, daemon_version, in this order.
void write(std::string& out, const HostFacts& facts);
std::string to_json(const HostFacts& facts);

}  // namespace wardend::enroll
