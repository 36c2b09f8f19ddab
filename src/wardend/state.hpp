// What the daemon keeps in its data directory about itself: the identity key file ("identity.key", the raw
// 32-byte Ed25519 seed, mode 0600) and the enrolled state ("state.json").
#pragma once

#include <filesystem>

#include "enroll/identity.hpp"

namespace wardend {

// Loads the identity from a key file. Refuses a file with any group, other or owner-execute permission bit
// (KeyError permissions) and one that is not exactly 32 bytes (KeyError codec); nothing is ever changed on disk.
// The file is not followed through a symbolic link.
enroll::DaemonIdentity load_identity_key(const std::filesystem::path& key_path);

// Loads "identity.key" from the data directory, or creates it when, and only when, it does not exist.
// An existing key is never replaced: a lost key means a lost enrollment.
// Errors: "failed to load the daemon identity from {}" or "failed to save the daemon identity to {}",
// each caused by the KeyError.
enroll::DaemonIdentity load_or_create_identity(const std::filesystem::path& data_dir);

}  // namespace wardend
