// The data-directory lock: at most one wardend owns a data directory at a time. Every command that changes
// what the directory holds takes it first and keeps it until the command ends; nothing ever waits for it.
#pragma once

#include <filesystem>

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

// Creates the data directory with its missing ancestors (mode 0777 before the umask).
// Failure: "failed to create the data dir {}" caused by the operating-system error.
void create_data_dir(const std::filesystem::path& data_dir);

// Takes the exclusive, non-blocking advisory lock on "wardend.lock" in the data directory, creating both when
// missing. Errors: "failed to create the data dir {}", "failed to open the lock file {}", "failed to lock {}"
// (each caused by the operating-system error) and, when another process holds the lock,
// "another wardend is already running for {} (lock held on {}) — stop it first" (no cause).
DataDirLock acquire_data_dir_lock(const std::filesystem::path& data_dir);

}  // namespace wardend
