// The per-user service unit: `service install` writes a systemd user unit that runs the staged executable of
// the daemon home and asks the user's systemd instance to load and enable it, `service uninstall` disables and
// removes it, `service status` reports the staged executable, the unit file and what systemd says.
//
// The only state is the unit file and what systemd keeps about it; nothing here touches the data directory or
// takes its lock. systemctl and loginctl are found on the PATH and each is run to its end before the next step.
#pragma once

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wardend/cli.hpp"

namespace wardend {

inline constexpr std::string_view service_log_target = "wardend::service";
inline constexpr std::string_view unit_name = "tarnwick-wardend.service";
inline constexpr std::string_view unit_documentation = "https://docs.tarnwick.example/wardend";

// What the unit runs.
struct UnitSpec {
  std::filesystem::path home;      // the daemon home
  std::filesystem::path exec;      // home/current/wardend
  std::vector<std::string> args;   // run --relay-url <url> --data-dir <home> [--workspace-command <command>]
};

UnitSpec build_unit_spec(const std::filesystem::path& home, std::string_view relay_url,
                         const std::optional<std::string>& workspace_command);

// One ExecStart word, written so that systemd hands the daemon exactly `arg`: texts with white space (or
// empty) go between double quotes; backslashes and double quotes are escaped, and "%" and "$" doubled so that
// neither specifier nor variable expansion touches them. A text with a control character (a line break above
// all, which would start a new directive) cannot be carried safely and is refused with an Error.
std::string quote_unit_arg(std::string_view arg);

// The unit file's whole text. Throws what quote_unit_arg throws.
std::string unit_text(const UnitSpec& spec);

// $HOME when it is set, valid text, not empty and absolute; otherwise an Error saying why.
std::filesystem::path service_home_dir();

// home/.config/systemd/user/tarnwick-wardend.service
std::filesystem::path unit_path(const std::filesystem::path& home_dir);

// How an external program ended: its trimmed standard output on success, else its trimmed standard error (or
// standard output when that is empty), or "cannot run {}: {}" when it could not be started.
struct Captured {
  bool success = false;
  std::string text;
};

// Runs `program` (looked up on the PATH) with `args`, standard input empty, the environment inherited.
Captured run_and_capture(std::string_view program, const std::vector<std::string>& args);

// `service install`. Throws the command's error; everything it reports goes to `out`.
void install_service(const cli::Install& options, std::ostream& out = std::cout);

// `service uninstall`.
void uninstall_service(std::ostream& out = std::cout);

// `service status` for the daemon home `home`. Never fails.
void service_status(const std::filesystem::path& home, std::ostream& out = std::cout);

}  // namespace wardend
