// Start-up probes of the host: which OCI runtime is installed and whether user namespaces can be created.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace wardend::sandbox {

// The OCI runtime the container tier drives; crun is preferred.
enum class RuntimeKind : std::uint8_t { crun = 0, runc = 1 };

// "crun" or "runc": argv[0] of every invocation and the value of every `runtime` log field.
std::string_view runtime_name(RuntimeKind kind);

// The first "<dir>/<name>" that is a regular file (symbolic links followed, execute permission not
// considered), for the directories of PATH in order. Empty and relative PATH entries are skipped: a lookup
// must never depend on the daemon's working directory. Unset PATH finds nothing.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// crun when it is on the PATH, else runc, else nothing. Never fails.
std::optional<RuntimeKind> find_runtime();

// Whether an unprivileged user namespace can be created: runs "unshare --user true" (found on the PATH the
// way every child program is, see process::find_program) with its standard streams on the null device. When unshare cannot be run at all, logs a warning and
// assumes that user namespaces are available.
bool probe_userns();

}  // namespace wardend::sandbox
