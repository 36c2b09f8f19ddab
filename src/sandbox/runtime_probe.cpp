/*
 * Probes the host at start-up: find_on_path scans the PATH for a regular file, find_runtime uses
 * it to pick crun before runc, and probe_userns runs unshare to test whether a user namespace can
 * be created. None of the functions keeps state between calls, so they can be called in any order.
 */
#include "sandbox/runtime_probe.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "sandbox/log_targets.hpp"

namespace wardend::sandbox {

namespace {

constexpr std::string_view kLogTarget = targets::oci;

}  // namespace

std::string_view runtime_name(RuntimeKind kind) { return kind == RuntimeKind::crun ? "crun" : "runc"; }

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries are skipped. For example, PATH "/usr/bin::bin:/sbin" checks only
    // /usr/bin/<name> and /sbin/<name>.
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    // The last entry has no colon after it, so substr(0, npos) took the whole rest and the loop
    // ends here. A trailing colon leaves an empty last entry that finds nothing.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<RuntimeKind> find_runtime() {
  for (auto kind : {RuntimeKind::crun, RuntimeKind::runc}) {
    if (find_on_path(runtime_name(kind))) return kind;
  }
  return std::nullopt;
}

bool probe_userns() {
  try {
    process::Command command;
    command.argv = {"unshare", "--user", "true"};
    command.in = command.out = command.err = process::Stdio::null;
    // Under a keeper: a stop during start-up may leave this wait behind, and whatever the probe started (a
    // wrapper's own children) then ends with the daemon instead of running on.
    command.under_keeper = true;
    // A non-zero exit of unshare gives false. Only fs::OsError is caught, so any other exception
    // reaches the caller.
    return process::spawn(command).wait().success();
  } catch (const fs::OsError& e) {
    log::warn(kLogTarget, "could not probe user-namespace support; assuming available", {{"error", e}});
    return true;
  }
}

}  // namespace wardend::sandbox
