// File-system helpers shared by every component that keeps state on disk: operating-system errors as
// `Error`s, an owned descriptor, and the one way state files are replaced (a temporary beside the target,
// flushed, moved into place by one rename, the directory flushed after it).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <source_location>
#include <span>
#include <string>

#include "base/error.hpp"

namespace wardend::fs {

// An operating-system error. Its message is the standard description followed by " (os error N)",
// for example "Permission denied (os error 13)".
class OsError : public Error {
 public:
  explicit OsError(int errnum, std::source_location where = std::source_location::current());
  int errnum() const noexcept { return errnum_; }

 private:
  int errnum_;
};

// "Permission denied (os error 13)".
std::string describe_os_error(int errnum);

// Throws `message` caused by the operating-system error `errnum`.
[[noreturn]] void throw_os_error(std::string message, int errnum,
                                 std::source_location where = std::source_location::current());

// The operating-system error that an exception or any of its causes carries, or 0 when there is none.
int os_errnum(const std::exception_ptr& error);

// An owned file descriptor, closed when released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// open(2), always close-on-exec, retried while interrupted. Throws OsError on failure.
UniqueFd open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The whole content of a file, opened with `flags` added to O_RDONLY (O_NOFOLLOW, say). Non-blocking, so
// that a FIFO standing where a file should be reads as empty instead of hanging. Throws OsError.
std::string read_file(const std::filesystem::path& path, int flags = 0);

// Writes every byte, retrying interrupted and short writes. A write that accepts nothing fails with EIO.
// Throws OsError.
void write_all(int fd, std::span<const std::byte> bytes);

// fsync(2), retried while interrupted. Throws OsError.
void sync_fd(int fd);

// Flushes a directory's entries (after a rename into it). Throws OsError.
void sync_directory(const std::filesystem::path& dir);

// Creates a directory and its missing ancestors, mode 0777 before the umask; an existing directory is fine.
// Throws OsError.
void make_directories(const std::filesystem::path& dir);

// Whether the target of an atomic write may already exist.
enum class Overwrite {
  replace,  // one rename replaces it
  never,    // the write fails with EEXIST and the existing file is left untouched
};

struct AtomicWriteOptions {
  std::filesystem::path temp;  // the temporary beside the target; empty: the target's name with ".tmp" appended
  mode_t mode = 0666;          // creation mode of the temporary, before the umask
  bool exact_mode = false;     // set the temporary's mode to exactly `mode` on its descriptor, ignoring the umask
  Overwrite overwrite = Overwrite::replace;
};

// rename(2) of a temporary over its target; a failure is "failed to rename {temp} over {target}" caused by
// the OsError.
void rename_over(const std::filesystem::path& temp, const std::filesystem::path& target);

// Replaces `target` as a whole: readers see the old content or the new one, never a part.
// The temporary is created without following a symbolic link; with Overwrite::never it must not exist
// already (one left by an earlier crash is removed first). The temporary is removed on failure.
// Errors, each caused by the OsError: "failed to create {temp}", "failed to write {temp}",
// "failed to fsync {temp}", "failed to rename {temp} over {target}", "failed to fsync {dir}".
void write_file_atomic(const std::filesystem::path& target, std::span<const std::byte> bytes,
                       const AtomicWriteOptions& options = {});

}  // namespace wardend::fs
