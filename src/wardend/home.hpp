// Where the daemon keeps its state: the per-user daemon home, and which directory `status` and `doctor` report on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace wardend {

inline constexpr std::string_view system_install_dir = "/var/lib/daemon";

// TARNWICK_DAEMON_HOME, else $XDG_STATE_HOME/tarnwick/daemon, else $HOME/.local/state/tarnwick/daemon,
// else the system install. Never fails.
std::filesystem::path daemon_home();

enum class StateFileProbe { readable, denied, absent };
StateFileProbe probe_state_file(const std::filesystem::path& dir);

struct ReportDataDir {
  std::filesystem::path directory;
  std::optional<std::string> note;
  std::optional<std::filesystem::path> root_only_system_install;
};

ReportDataDir resolve_report_data_dir(const std::optional<std::filesystem::path>& data_dir);

// What `status` and `doctor` print after "enrolled:" when the directory holds no identity key.
std::string describe_missing_enrollment(const ReportDataDir& report);

// Appends one component with a single "/" between, as the daemon home's rules join paths.
std::filesystem::path join_component(const std::filesystem::path& base, std::string_view component);

}  // namespace wardend
