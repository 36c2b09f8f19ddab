// The command line: every subcommand and option, their environment variables and defaults, and the typed result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace wardend::cli {

inline constexpr std::string_view program_name = "wardend";
inline constexpr std::string_view version = WARDEND_VERSION;

struct PortRange {
  std::uint16_t start;
  std::uint16_t end;
  bool operator==(const PortRange&) const = default;
};

struct Enroll {
  std::optional<std::filesystem::path> token_file;
  std::optional<std::string> token;
  std::string api_url;
  std::filesystem::path data_dir;
};

struct Run {
  std::string relay_url;
  std::filesystem::path data_dir;
  std::optional<std::vector<std::string>> workspace_command;
  std::optional<std::filesystem::path> workspace_runtime;
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::uint16_t> workspace_port;
  std::optional<PortRange> workspace_port_range;
  std::optional<std::filesystem::path> workspace_rootfs;
  bool enable_image_pull = false;
  bool allow_open_net = false;
  std::optional<std::uint64_t> workspace_disk_gb;
  std::optional<std::filesystem::path> workspace_mount_root;
  bool userns = false;
  std::uint64_t heartbeat_secs = 15;
  std::uint64_t data_idle_secs = 0;
  bool no_local_socket = false;
};

struct Status {
  std::optional<std::filesystem::path> data_dir;
};

struct Doctor {
  std::optional<std::filesystem::path> data_dir;
};

struct Install {
  std::filesystem::path data_dir;
  std::string relay_url;
  std::optional<std::string> workspace_command;
  bool force = false;
  bool no_start = false;
};

struct ServiceUninstall {};

struct ServiceStatus {
  std::filesystem::path data_dir;
};

using ServiceCommand = std::variant<Install, ServiceUninstall, ServiceStatus>;

struct Service {
  ServiceCommand command;
};

struct Init {
  std::vector<std::string> command;  // raw operating-system strings
};

struct Uninstall {
  std::filesystem::path data_dir;
  bool yes = false;
};

using Command = std::variant<Enroll, Run, Status, Doctor, Service, Init, Uninstall>;

// The outcome of parsing: a command, or text to print and the status to end the process with
// (0 for help and version on standard output, 2 for errors and forced help on standard error).
struct ParseResult {
  std::optional<Command> command;
  std::string text;
  int exit_status = 0;
  bool to_stderr = false;
};

// Parses the arguments after the program name. Environment variables are read here, once.
ParseResult parse(std::span<const std::string> args);

// The value check of --workspace-port-range: the range, or the reason it is refused.
std::variant<PortRange, std::string> parse_port_range(std::string_view value);

}  // namespace wardend::cli
