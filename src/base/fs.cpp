#include "base/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace wardend::fs {

std::string describe_os_error(int errnum) {
  return fmt::format("{} (os error {})", std::system_category().message(errnum), errnum);
}

OsError::OsError(int errnum, std::source_location where)
    : Error(describe_os_error(errnum), where), errnum_(errnum) {}

void throw_os_error(std::string message, int errnum, std::source_location where) {
  throw Error(std::move(message), std::make_exception_ptr(OsError(errnum, where)), where);
}

int os_errnum(const std::exception_ptr& error) {
  std::exception_ptr p = error;
  while (p) {
    try {
      std::rethrow_exception(p);
    } catch (const OsError& e) {
      return e.errnum();
    } catch (const std::system_error& e) {
      if (e.code().category() == std::system_category() || e.code().category() == std::generic_category()) {
        return e.code().value();
      }
      return 0;
    } catch (const Error& e) {
      p = e.cause();
    } catch (const std::nested_exception& e) {
      p = e.nested_ptr();
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);  // close(2) must not be retried on EINTR on Linux
  fd_ = fd;
}

UniqueFd open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) throw OsError(errno);
  }
}

std::string read_file(const std::filesystem::path& path, int flags) {
  auto fd = open_file(path, O_RDONLY | O_NONBLOCK | flags);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    if (n == 0) throw OsError(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw OsError(errno);
  }
}

void sync_directory(const std::filesystem::path& dir) {
  auto fd = open_file(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
  sync_fd(fd.get());
}

void make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw OsError(ec.value());
}

void rename_over(const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    throw_os_error(fmt::format("failed to rename {} over {}", temp.native(), target.native()), errno);
  }
}

namespace {

// Moves the temporary into place only while nothing stands at the target. renameat2 does it in one step;
// where the file system does not support it, a hard link does the same (link(2) never replaces).
void rename_no_replace(const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    if (::link(temp.c_str(), target.c_str()) == 0) {
      ::unlink(temp.c_str());
      return;
    }
    err = errno;
  }
  throw_os_error(fmt::format("failed to rename {} over {}", temp.native(), target.native()), err);
}

UniqueFd create_temp(const std::filesystem::path& temp, const AtomicWriteOptions& options) {
  const int base = O_WRONLY | O_CREAT | O_NOFOLLOW;
  try {
    if (options.overwrite == Overwrite::replace) return open_file(temp, base | O_TRUNC, options.mode);
    try {
      return open_file(temp, base | O_EXCL, options.mode);
    } catch (const OsError& e) {
      // A temporary of ours left behind by a crash: the name is ours, so clear it once and try again.
      if (e.errnum() != EEXIST || ::unlink(temp.c_str()) != 0) throw;
      return open_file(temp, base | O_EXCL, options.mode);
    }
  } catch (const OsError&) {
    throw_with_context(fmt::format("failed to create {}", temp.native()));
  }
}

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::span<const std::byte> bytes,
                       const AtomicWriteOptions& options) {
  std::filesystem::path temp = options.temp;
  if (temp.empty()) temp = std::filesystem::path(target.native() + ".tmp");

  auto fd = create_temp(temp, options);
  try {
    if (options.exact_mode) {
      while (::fchmod(fd.get(), options.mode) != 0) {
        if (errno != EINTR) throw_os_error(fmt::format("failed to create {}", temp.native()), errno);
      }
    }
    with_context(fmt::format("failed to write {}", temp.native()), [&] { write_all(fd.get(), bytes); });
    with_context(fmt::format("failed to fsync {}", temp.native()), [&] { sync_fd(fd.get()); });
    if (options.overwrite == Overwrite::replace) {
      rename_over(temp, target);
    } else {
      rename_no_replace(temp, target);
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  fd.reset();
  auto dir = target.parent_path();
  with_context(fmt::format("failed to fsync {}", dir.empty() ? "." : dir.native()), [&] { sync_directory(dir); });
}

}  // namespace wardend::fs
