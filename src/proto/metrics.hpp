// The host's load and capacity, carried by every heartbeat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/read.hpp"

namespace wardend::proto {

struct ResourceMetrics {
  float cpu_pct = 0;  // written as null when not finite
  std::uint64_t mem_used_bytes = 0;
  std::uint64_t mem_total_bytes = 0;
  std::uint64_t disk_free_bytes = 0;
  std::uint32_t running_workspaces = 0;
  std::optional<std::uint8_t> gpu_busy_pct;
  std::optional<std::uint64_t> pull_floor_bytes;

  friend bool operator==(const ResourceMetrics&, const ResourceMetrics&) = default;
};

void write_metrics(std::string& out, const ResourceMetrics& metrics);
ResourceMetrics read_metrics(const json::Reader& r, const json::Value& v);

}  // namespace wardend::proto
