// The confinement the relay asks for in an open request: paths, mounts, network, devices and resources. Only
// carried here; the sandbox decides how each field is applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/read.hpp"
#include "base/uuid.hpp"

namespace wardend::proto {

struct MountSpec {
  std::string source;
  std::string target;
  bool read_only = false;

  friend bool operator==(const MountSpec&, const MountSpec&) = default;
};

struct NetPolicy {
  enum class Kind : std::uint8_t { Deny, RelayOnly, Allowlist, Open };
  Kind kind = Kind::Deny;
  std::vector<std::string> endpoints;  // Allowlist only: "host:port" texts, not checked here

  friend bool operator==(const NetPolicy&, const NetPolicy&) = default;
};

struct DevicePolicy {
  std::uint32_t nvidia_gpus = 0;

  friend bool operator==(const DevicePolicy&, const DevicePolicy&) = default;
};

struct ResourcePolicy {
  std::optional<std::uint64_t> memory_mb;
  std::optional<std::uint32_t> cpus;

  friend bool operator==(const ResourcePolicy&, const ResourcePolicy&) = default;
};

struct WorkspacePolicy {
  Uuid workspace;
  std::vector<std::string> ro_paths;
  std::vector<std::string> rw_paths;
  std::vector<MountSpec> mounts;
  std::vector<std::string> exec_roots;
  std::string cgroup_id;
  NetPolicy net;
  std::optional<DevicePolicy> devices;
  std::optional<ResourcePolicy> resources;

  friend bool operator==(const WorkspacePolicy&, const WorkspacePolicy&) = default;
};

void write_policy(std::string& out, const WorkspacePolicy& policy);
WorkspacePolicy read_policy(const json::Reader& r, const json::Value& v);

}  // namespace wardend::proto
