// The checks and conversions between a parsed `run` command line and the run command itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wardend/cli.hpp"
#include "wardend/reporting.hpp"

namespace wardend {

struct DiskLimit {
  std::uint64_t bytes = 0;
  std::uint64_t inodes = 0;
  bool operator==(const DiskLimit&) const = default;
};

// One loopback port that a single workspace listens on.
struct FixedPort {
  std::uint16_t port;
  bool operator==(const FixedPort&) const = default;
};

// No port: only the health channel is served.
using WorkspacePort = std::variant<std::monostate, FixedPort, cli::PortRange>;

struct RunSettings {
  std::string relay_url;
  std::filesystem::path data_dir;  // as passed, not canonicalised
  std::optional<std::vector<std::string>> workspace_command;
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::filesystem::path> workspace_rootfs;
  std::filesystem::path bundles_dir;
  std::optional<std::filesystem::path> images_dir;
  std::optional<std::filesystem::path> workspace_mount_root;  // as passed
  bool allow_open_net = false;
  bool userns = false;
  std::uint32_t userns_uid_base = 1000000;
  std::uint32_t userns_gid_base = 1000000;
  std::uint32_t userns_span = 65536;
  std::optional<DiskLimit> disk_limit;
  std::optional<std::filesystem::path> init_path;
  std::chrono::seconds heartbeat_interval{15};
  std::optional<std::chrono::seconds> data_idle_timeout;
  WorkspacePort workspace_port;
  std::string workspace_host = "127.0.0.1";
  std::shared_ptr<ReportQueue> report_queue;
  bool local_socket = true;
};

// G GiB and G × 50000 inodes, each saturating; none for 0.
std::optional<DiskLimit> disk_limit_for(std::uint64_t gib);

// True when one path is a component-wise prefix of the other (equal paths included).
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// Throws when the mount root cannot be resolved, when it lies on a kernel file system (proc, sysfs, ...), or
// when it overlaps (holds or lies within, by path or as the directories the file systems hold, bind mounts
// included) the data directory, the workspace root filesystem (when given and it resolves) or the directory of
// the daemon's executable (when known and it resolves).
void check_mount_root(const std::filesystem::path& mount_root, const std::filesystem::path& data_dir,
                      const std::optional<std::filesystem::path>& workspace_rootfs,
                      const std::optional<std::filesystem::path>& executable);

// Runs every pre-check of `run` in order and assembles its settings. Throws the first failure.
RunSettings build_run_settings(const cli::Run& run, std::shared_ptr<ReportQueue> reports);

}  // namespace wardend
