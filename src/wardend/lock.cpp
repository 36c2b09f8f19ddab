#include "wardend/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

namespace wardend {
namespace {

// Only its owner may write the lock's directory: whoever can, can put a file of their own in the lock's place.
// One this user made with group or other write (a permissive umask) loses those bits; one that belongs to
// somebody else, or where anyone may write (without being its owner), is refused.
void check_lock_directory(const std::filesystem::path& dir) {
  const std::filesystem::path shown = dir.empty() ? "." : dir;
  with_context(fmt::format("failed to secure the lock directory {}", shown.native()), [&] {
    fs::UniqueFd fd = fs::open_file(shown, O_RDONLY | O_DIRECTORY);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw fs::OsError(errno);
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      throw Error(fmt::format("it belongs to uid {}, not to this user", st.st_uid));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
    if (st.st_uid != ::geteuid()) throw Error("others may write it");
    if (::fchmod(fd.get(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0) throw fs::OsError(errno);
  });
}

// Close-on-exec above all here: a child that inherited the descriptor would keep the lock alive after this
// process ends, and the next daemon would be told that one is still running.
// Non-blocking, and nothing but a regular file: a FIFO put where the lock file belongs would otherwise hang
// the open for ever, and a device or socket there is not ours to lock.
// Owner-only, an existing file put back so: flock needs no write access, so anybody who can open the file at
// all can take the lock and keep every daemon from starting. Only a file that is this user's and has no other
// name is put back: another user's was placed there while others could write the directory (root would take it
// over), and a second link would carry the change to wherever that name stands.
fs::UniqueFd open_lock_file(const std::filesystem::path& lock_path, int access) {
  check_lock_directory(lock_path.parent_path());
  return with_context(fmt::format("failed to open the lock file {}", lock_path.native()), [&] {
    auto fd = fs::refusing_links("a lock file", [&] {
      return fs::open_regular_file(lock_path, access | O_CREAT | O_NOFOLLOW, 0600);
    });
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw fs::OsError(errno);
    if (st.st_uid != ::geteuid()) throw Error(fmt::format("it belongs to uid {}, not to this user", st.st_uid));
    if (st.st_nlink > 1) {
      throw Error(fmt::format("it belongs to uid {} and has {} links: another name reaches the same file", st.st_uid,
                              st.st_nlink));
    }
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) throw fs::OsError(errno);
    return fd;
  });
}

// True once the exclusive lock is ours, false while another open file description holds it.
bool lock_exclusively(const fs::UniqueFd& fd, const std::filesystem::path& lock_path) {
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    fs::throw_os_error(fmt::format("failed to lock {}", lock_path.native()), errno);
  }
}

// The holder a container-tier lock file names: "(pid 12, data dir /x) ", or nothing when the file names none
// (it cannot be read, or its holder has taken the lock and not yet written itself in).
std::string holder_of(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  auto end_of_pid = text.find('\n');
  // A pid line, then a data directory line that is not empty.
  if (end_of_pid == std::string::npos || text.size() < end_of_pid + 3 || !text.ends_with('\n')) return "";
  long pid = 0;
  auto [rest, ec] = std::from_chars(text.data(), text.data() + end_of_pid, pid);
  if (ec != std::errc() || rest != text.data() + end_of_pid || pid <= 0) return "";
  std::string data_dir = text.substr(end_of_pid + 1, text.size() - end_of_pid - 2);
  return fmt::format("(pid {}, data dir {}) ", pid, data_dir);
}

// What keeps `dir` from holding this user's runtime files, or nothing: it must be a directory (not reached
// through a link) of this user's that nobody else may enter, as a login session's is. Whoever else can write
// there could have put their own lock, or their own runtime state, in its place first.
std::optional<std::string> unfit_runtime_dir(const std::filesystem::path& dir) {
  const std::string_view not_ours = "is no directory of this user's";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string(not_ours);
  if ((st.st_mode & 077) != 0) return fmt::format("is open to other users (mode {:04o})", st.st_mode & 07777);
  if (st.st_uid != ::geteuid()) return std::string(not_ours);
  return std::nullopt;
}

}  // namespace

UserRuntimeDir user_runtime_dir() {
  const char* set = std::getenv("XDG_RUNTIME_DIR");
  if (set != nullptr && set[0] != '\0') {
    // Taken as given when it is fit, and only then: never passed over for another, since the runtime's state
    // goes where it says whatever this daemon chooses.
    const std::filesystem::path dir = set;
    if (dir.is_relative()) return {std::nullopt, fmt::format("XDG_RUNTIME_DIR is not an absolute path ({})", set)};
    if (auto why = unfit_runtime_dir(dir)) return {std::nullopt, fmt::format("XDG_RUNTIME_DIR {} {}", set, *why)};
    return {dir, ""};
  }
  // What XDG_RUNTIME_DIR names when a login session set it up; a service started without one still has it.
  const std::filesystem::path per_user = fmt::format("/run/user/{}", ::geteuid());
  if (auto why = unfit_runtime_dir(per_user)) {
    return {std::nullopt, fmt::format("XDG_RUNTIME_DIR is not set and {} {}", per_user.native(), *why)};
  }
  return {per_user, ""};
}

void create_data_dir(const std::filesystem::path& data_dir) {
  with_context(fmt::format("failed to create the data dir {}", data_dir.native()),
               [&] { fs::make_directories(data_dir); });
}

DataDirLock acquire_data_dir_lock(const std::filesystem::path& data_dir) {
  create_data_dir(data_dir);
  const auto lock_path = data_dir / "wardend.lock";
  auto fd = open_lock_file(lock_path, O_WRONLY);
  if (!lock_exclusively(fd, lock_path)) {
    throw LockHeld(fmt::format("another wardend is already running for {} (lock held on {}) — stop it first",
                               data_dir.native(), lock_path.native()));
  }
  return DataDirLock(std::move(fd));
}

std::optional<std::filesystem::path> container_tier_lock_path() {
  const std::filesystem::path in_run = "wardend/container-tier.lock";
  if (::geteuid() == 0) return "/run" / in_run;
  auto place = user_runtime_dir();
  if (!place.dir) return std::nullopt;
  return *place.dir / in_run;
}

std::string no_container_tier_lock_place() { return user_runtime_dir().why_none; }

ContainerTierLock acquire_container_tier_lock(const std::filesystem::path& lock_path,
                                              const std::filesystem::path& data_dir) {
  with_context(fmt::format("failed to create {}", lock_path.parent_path().native()),
               [&] { fs::make_directories(lock_path.parent_path()); });
  auto fd = open_lock_file(lock_path, O_RDWR);
  if (!lock_exclusively(fd, lock_path)) {
    throw Error(fmt::format("another wardend {}runs the container tier of this host (lock held on {}) — stop it first",
                            holder_of(fd.get()), lock_path.native()));
  }
  with_context(fmt::format("failed to record the holder in {}", lock_path.native()), [&] {
    const std::string holder = fmt::format("{}\n{}\n", ::getpid(), data_dir.native());
    if (::ftruncate(fd.get(), 0) != 0) throw fs::OsError(errno);
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw fs::OsError(errno);
    fs::write_all(fd.get(), std::as_bytes(std::span(holder)));
  });
  return ContainerTierLock(std::move(fd));
}

}  // namespace wardend
