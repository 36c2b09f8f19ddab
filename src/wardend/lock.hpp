// The data-directory lock: at most one wardend owns a data directory at a time. Every command that changes
// what the directory holds takes it first and keeps it until the command ends; nothing ever waits for it.
//
// The container-tier lock: the container tier's objects on a host (the "tw-" containers, the veths, nft tables
// and netns handles of the egress wiring, the workspace cgroup parent) are named without any mark of the data
// directory, and the leftover sweep takes every one of them for its own. So they belong to one daemon at a
// time, whatever its data directory: the container tier takes this host-wide lock at start and keeps it for
// the daemon's life, and `uninstall` sweeps only while it holds it. Nothing waits for it either.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/fs.hpp"

namespace wardend {

// Owns the open "wardend.lock"; the lock lives exactly as long as this value (closing the descriptor releases
// it, and so does the process's death, however it dies).
class DataDirLock {
 public:
  explicit DataDirLock(fs::UniqueFd fd) noexcept : fd_(std::move(fd)) {}

 private:
  fs::UniqueFd fd_;
};

// Owns the open lock file of the container tier; released as `DataDirLock` is. The file names its holder (its
// process id, then its data directory, one per line) so that a refused daemon can say who holds the host.
class ContainerTierLock {
 public:
  explicit ContainerTierLock(fs::UniqueFd fd) noexcept : fd_(std::move(fd)) {}

 private:
  fs::UniqueFd fd_;
};

// The refusal of the data-directory lock while another process holds it: the one failure that means a wardend
// runs there, as opposed to a lock file that cannot be opened or locked at all.
class LockHeld : public Error {
 public:
  using Error::Error;
};

// Creates the data directory with its missing ancestors (mode 0777 before the umask).
// Failure: "failed to create the data dir {}" caused by the operating-system error.
void create_data_dir(const std::filesystem::path& data_dir);

// Both locks: the file is created owner-only (0600), and an existing one is made so again, since anyone who can
// open it can take the lock; its directory must be writable by its owner alone (this user's own loses group and
// other write), else "failed to secure the lock directory {}" caused by what is wrong with it. An existing file
// of another user's, or one with more than one link, is refused untouched: "failed to open the lock file {}"
// caused by "it belongs to uid {}, not to this user" or "it belongs to uid {} and has {} links: another name
// reaches the same file".

// Takes the exclusive, non-blocking advisory lock on "wardend.lock" in the data directory, creating both when
// missing. Errors: "failed to create the data dir {}", "failed to open the lock file {}", "failed to lock {}"
// (each caused by the operating-system error) and, when another process holds the lock,
// "another wardend is already running for {} (lock held on {}) — stop it first" (a LockHeld, no cause).
DataDirLock acquire_data_dir_lock(const std::filesystem::path& data_dir);

// This user's runtime directory (the per-user "/run"): XDG_RUNTIME_DIR when it is set and not empty, else
// "/run/user/{uid}". Used only when it is absolute, a directory (no link followed) of this user's and closed to
// others (mode & 077 == 0); a set one that is not is never passed over for the other. `why_none` says why there
// is none: "XDG_RUNTIME_DIR is not an absolute path ({value})", "XDG_RUNTIME_DIR {dir} is no directory of this
// user's", "XDG_RUNTIME_DIR {dir} is open to other users (mode {octal})", or "XDG_RUNTIME_DIR is not set and
// /run/user/{uid} ..." with either of the last two endings.
struct UserRuntimeDir {
  std::optional<std::filesystem::path> dir;
  std::string why_none;
};
UserRuntimeDir user_runtime_dir();

// Where the container-tier lock lives: "/run/wardend/container-tier.lock" for root. Another user's daemon
// reaches only the objects its own runtime state and privileges allow, so its lock is "wardend/
// container-tier.lock" under its `user_runtime_dir`; nullopt when it has none (root's "/run/wardend" is not its
// to write). Each lies on a tmpfs that a reboot empties, as the objects it guards are.
std::optional<std::filesystem::path> container_tier_lock_path();

// Why `container_tier_lock_path` found no place: `user_runtime_dir`'s `why_none`.
std::string no_container_tier_lock_place();

// Takes the exclusive, non-blocking advisory lock on `lock_path` (created with its directory when missing)
// and records the holder: this process and `data_dir`. Errors: "failed to create {dir}", "failed to open the
// lock file {}", "failed to lock {}", "failed to record the holder in {}" (each caused by the operating-system
// error) and, when another process holds it, "another wardend (pid {}, data dir {}) runs the container tier
// of this host (lock held on {}) — stop it first", without the parenthesis on the holder when the file does
// not name one (no cause).
ContainerTierLock acquire_container_tier_lock(const std::filesystem::path& lock_path,
                                              const std::filesystem::path& data_dir);

}  // namespace wardend
