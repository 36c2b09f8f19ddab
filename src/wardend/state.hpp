// What the daemon keeps in its data directory about itself: the identity key file ("identity.key", the raw
// 32-byte Ed25519 seed, mode 0600) and the enrolled state ("state.json").
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "enroll/identity.hpp"
#include "proto/org_id.hpp"

namespace wardend {

// Loads the identity from a key file. Refuses a file with any group, other or owner-execute permission bit
// (KeyError permissions) and one that is not exactly 32 bytes (KeyError codec); nothing is ever changed on disk.
// The file is not followed through a symbolic link.
enroll::DaemonIdentity load_identity_key(const std::filesystem::path& key_path);

// Loads "identity.key" from the data directory, or creates it when, and only when, it does not exist.
// An existing key is never replaced: a lost key means a lost enrollment. The temporaries of creations that were
// interrupted ("identity.key.{pid}.tmp") are removed first; the caller holds the data-directory lock.
// Errors: "failed to load the daemon identity from {}" or "failed to save the daemon identity to {}",
// each caused by the KeyError.
enroll::DaemonIdentity load_or_create_identity(const std::filesystem::path& data_dir);

// What the control plane assigned this host at enrollment.
struct EnrolledState {
  Uuid daemon_id;
  proto::OrgId org_id;

  friend bool operator==(const EnrolledState&, const EnrolledState&) = default;
};

// "state.json" in its written form: two-space indented, daemon_id then org_id, no newline after the brace.
std::string encode_enrolled_state(const EnrolledState& state);

// Any layout; unknown keys are skipped; a missing or repeated key, a wrong type, a bad UUID, a blank org id
// or anything but white space after the object is a json::ReadError (or the org id's own error).
EnrolledState decode_enrolled_state(std::string_view text);

// The most of "state.json" that is read: what it holds takes some hundred bytes, and a huge file (a sparse one of
// gigabytes, say) must not be read whole into memory before it is refused.
inline constexpr std::size_t enrolled_state_bound = 4194304;

// Reads "state.json" from the data directory (never through a symbolic link).
// Errors: a file that cannot be read (absent above all) gives "this host is not enrolled (no {}) — run
// `wardend enroll --token tw_enroll_…`" caused by the operating-system error; one that does not decode gives
// "failed to parse {}" caused by the reader's error, or by "the file is larger than {enrolled_state_bound} bytes".
EnrolledState load_enrolled_state(const std::filesystem::path& data_dir);

// Replaces "state.json" as a whole through "state.json.tmp" (created with mode 0666 before the umask), so that
// a reader sees the old state or the new one. Errors: "failed to create the data dir {}", "failed to create {}",
// "failed to write {}", "failed to fsync {}", "failed to rename {} over {}", each caused by the OS error.
void save_enrolled_state(const std::filesystem::path& data_dir, const EnrolledState& state);

}  // namespace wardend
