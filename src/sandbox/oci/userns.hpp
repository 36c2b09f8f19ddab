// User-namespace id bases: which span of 65536 host ids a container's uids and gids 0..65535 map to, the table
// of bases in use (owned by the container tier's state, under its own lock), and the host checks made at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "base/uuid.hpp"

namespace wardend::sandbox::oci {

class OciBackend;

enum class UsernsMode : std::uint8_t { per_workspace, shared, off };

// Slot s (0..255) is the span that starts at userns_first_base + s * userns_span.
inline constexpr std::uint32_t userns_first_base = 1000000;
inline constexpr std::uint32_t userns_span = 65536;
inline constexpr std::uint32_t userns_slots = 256;

struct UsernsMapping {
  std::uint32_t uid_base = 0;
  std::uint32_t gid_base = 0;
  std::uint32_t size = userns_span;
  friend bool operator==(const UsernsMapping&, const UsernsMapping&) = default;
};

struct UsernsBaseTable {
  std::map<Uuid, std::uint32_t> bases;
  std::set<std::uint32_t> used_slots;
};

// The workspace's mapping (the same base on every call of one open), or none when the mode is off.
std::optional<UsernsMapping> allocate_userns_base(OciBackend& backend, Uuid workspace);
void release_userns_base(OciBackend& backend, Uuid workspace);

// The same two steps on the table itself, for a caller that already holds the table's lock (bundle
// preparation) or owns the table outright.
std::optional<UsernsMapping> allocate_userns_base_in(UsernsBaseTable& table, UsernsMode mode, Uuid workspace);
void release_userns_base_in(UsernsBaseTable& table, Uuid workspace);

// The table to start with, from the "config.json" of every bundle left in `bundles_dir`.
UsernsBaseTable seed_userns_bases(const std::filesystem::path& bundles_dir);

// True when no id in column `column` (0-based, ':'-separated) of a passwd- or group-format `text` lies in
// [low, high).
bool read_id_column(std::uint32_t low, std::uint32_t high, std::string_view text, std::size_t column);

// Whether DEAMON_USERNS_PER_WORKSPACE asks for per-workspace bases: exactly "1" or "true" in any letter case.
bool per_workspace_userns_requested();

// The mode of a daemon whose user namespaces are on: `shared` unless the environment asks for per-workspace
// bases and the local account files ("passwd" and "group" under `etc`) hold no id in the span of all slots,
// with its INFO or WARN when asked.
UsernsMode choose_userns_mode(const std::filesystem::path& etc = "/etc");

// Whether an unprivileged user namespace can be created here (`unshare --user true`).
bool probe_userns();

}  // namespace wardend::sandbox::oci
