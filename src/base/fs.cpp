#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <utility>
#include <vector>
#include <system_error>

#include <fmt/format.h>

namespace wardend::fs {

std::string describe_os_error(int errnum) {
  return fmt::format("{} (os error {})", std::system_category().message(errnum), errnum);
}

OsError::OsError(int errnum, std::source_location where)
    : Error(describe_os_error(errnum), where), errnum_(errnum) {}

OsError::OsError(int errnum, std::string message, std::source_location where)
    : Error(std::move(message), where), errnum_(errnum) {}

std::string link_refusal(std::string_view what) {
  return fmt::format("it is a symbolic link, and {} is never opened through one", what);
}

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

UniqueFd open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
  auto fd = open_file(path, flags | O_NONBLOCK, mode);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw OsError(errno);
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
  return fd;
}

std::string_view describe_file_type(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISREG(mode)) return "a regular file";
  return "of an unknown kind";
}

std::string read_file(const std::filesystem::path& path, int flags) {
  return read_file_prefix(path, std::numeric_limits<std::size_t>::max(), flags);
}

std::string read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes, int flags) {
  auto fd = open_file(path, O_RDONLY | O_NONBLOCK | flags);
  std::string out;
  char buf[8192];
  while (out.size() < max_bytes) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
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

// --- confined access and removal --------------------------------------------------------------------------------

namespace {

// The length of the valid UTF-8 sequence at the front of `s` and its code point, or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t len = 0;
  char32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

std::string quote_path(const std::filesystem::path& path) {
  std::string_view text = path.native();
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t len = utf8_sequence(text, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

namespace {

constexpr std::uint64_t confined = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

int openat2_retry(int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // The kernel refuses a mode without O_CREAT or O_TMPFILE.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  how.resolve = resolve;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename or mount raced the lookup and the kernel could not vouch for it; look again, a bounded
    // number of times (a tree renamed without pause must not hold the caller forever).
    if (errno != EINTR && (errno != EAGAIN || attempt >= 16)) return -1;
  }
}

// Splits a relative path into the part before its last component and that component; trailing slashes are
// ignored ("a/b/" names b in a).
std::pair<std::string, std::string> split_last(const std::filesystem::path& rel) {
  std::string_view s = rel.native();
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(s)};
  // An absolute path keeps its "/", which openat2 refuses below.
  std::string_view dir = slash == 0 ? s.substr(0, 1) : s.substr(0, slash);
  return {std::string(dir), std::string(s.substr(slash + 1))};
}

bool is_real_name(const std::string& name) { return !name.empty() && name != "." && name != ".." && name != "/"; }

}  // namespace

int openat2_beneath(int dir, const char* path, int flags, mode_t mode, std::uint64_t extra_resolve) {
  return openat2_retry(dir, path, flags, mode, confined | extra_resolve);
}

Root Root::open(const std::filesystem::path& dir) {
  return Root(open_file(dir, O_PATH | O_DIRECTORY));
}

UniqueFd Root::open_beneath(const std::filesystem::path& rel, int flags, mode_t mode, std::uint64_t resolve) const {
  const char* path = rel.empty() ? "." : rel.c_str();
  int fd = openat2_retry(dir_.get(), path, flags, mode, confined | resolve);
  if (fd < 0) throw OsError(errno);
  return UniqueFd(fd);
}

Root::Parent Root::parent(const std::filesystem::path& rel) const {
  auto [dir, name] = split_last(rel);
  if (!is_real_name(name)) throw OsError(EINVAL);
  return Parent{open_beneath(dir, O_PATH | O_DIRECTORY), std::move(name)};
}

UniqueFd Root::create(const std::filesystem::path& rel, int flags, mode_t mode) const {
  auto p = parent(rel);
  for (;;) {
    int fd = ::openat(p.dir.get(), p.name.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) throw OsError(errno);
  }
}

void Root::mkdir(const std::filesystem::path& rel, mode_t mode) const {
  auto p = parent(rel);
  if (::mkdirat(p.dir.get(), p.name.c_str(), mode) != 0) throw OsError(errno);
}

void Root::symlink(const std::string& target, const std::filesystem::path& rel) const {
  auto p = parent(rel);
  if (::symlinkat(target.c_str(), p.dir.get(), p.name.c_str()) != 0) throw OsError(errno);
}

void Root::unlink(const std::filesystem::path& rel) const {
  auto p = parent(rel);
  if (::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0) throw OsError(errno);
}

void Root::rmdir(const std::filesystem::path& rel) const {
  auto p = parent(rel);
  if (::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) != 0) throw OsError(errno);
}

void Root::chmod(const std::filesystem::path& rel, mode_t mode) const {
  auto p = parent(rel);
  chmod_nofollow(p.dir.get(), p.name, mode);
}

void Root::chown(const std::filesystem::path& rel, uid_t uid, gid_t gid) const {
  auto p = parent(rel);
  if (::fchownat(p.dir.get(), p.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) throw OsError(errno);
}

struct stat Root::lstat(const std::filesystem::path& rel) const {
  auto p = parent(rel);
  struct stat st {};
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw OsError(errno);
  return st;
}

std::string Root::readlink(const std::filesystem::path& rel) const {
  auto p = parent(rel);
  std::string out(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(p.dir.get(), p.name.c_str(), out.data(), out.size());
    if (n < 0) throw OsError(errno);
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

void link(const Root& from_root, const std::filesystem::path& from, const Root& to_root,
          const std::filesystem::path& to) {
  auto source = from_root.parent(from);
  auto target = to_root.parent(to);
  // No AT_SYMLINK_FOLLOW: a link at the source is linked itself, so its target is never reached.
  if (::linkat(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str(), 0) != 0) {
    throw OsError(errno);
  }
}

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // the same number on every architecture since Linux 6.6
#endif

void chmod_nofollow(int dir_fd, const std::string& name, mode_t mode) {
  if (::syscall(SYS_fchmodat2, dir_fd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return;
  // ENOSYS: a kernel before 6.6; EPERM: also what some seccomp filters answer for a call they do not know (a
  // real EPERM comes back from the fallback as well).
  if (errno != ENOSYS && errno != EPERM) throw OsError(errno);
  // Refuse a link standing there, then change what the name holds. Between the two a link could be swapped in
  // only by someone writing the same tree at the same time, which no caller allows.
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw OsError(errno);
  if (S_ISLNK(st.st_mode)) throw OsError(EOPNOTSUPP);
  if (::fchmodat(dir_fd, name.c_str(), mode, 0) != 0) throw OsError(errno);
}

namespace {

// A directory in `dir_fd` opened for reading without following a link; one that the caller owns but may not
// read or search is opened up first.
UniqueFd open_dir_nofollow(int dir_fd, const std::string& name) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir_fd, name.c_str(), flags);
  if (fd < 0 && errno == EACCES) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      try {
        chmod_nofollow(dir_fd, name, (st.st_mode & 07777) | S_IRWXU);
      } catch (const OsError&) {
        errno = EACCES;
      }
      fd = ::openat(dir_fd, name.c_str(), flags);
    } else {
      errno = EACCES;
    }
  }
  if (fd < 0) throw OsError(errno);
  return UniqueFd(fd);
}

// The "mnt_id:" line of /proc/self/fdinfo/<fd>, for kernels whose statx does not report the mount; 0 when it
// cannot be read.
std::uint64_t fdinfo_mount_id(int fd) {
  std::string info;
  try {
    info = read_file(fmt::format("/proc/self/fdinfo/{}", fd));
  } catch (const OsError&) {
    return 0;
  }
  constexpr std::string_view key = "mnt_id:";
  for (std::size_t line = 0; line < info.size();) {
    std::size_t end = std::min(info.find('\n', line), info.size());
    std::string_view text(info.data() + line, end - line);
    if (text.starts_with(key)) {
      text.remove_prefix(std::min(text.find_first_not_of(" \t", key.size()), text.size()));
      std::uint64_t id = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
      return ec == std::errc() ? id : 0;
    }
    line = end + 1;
  }
  return 0;
}

// Where a directory is: its file system, inode and mount. A bind mount of a directory from the same file
// system keeps the device number of the tree around it, so only the mount id tells the two apart.
struct DirId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t mount = 0;  // 0: the kernel told no mount id
  bool operator==(const DirId&) const = default;

  bool on_another_mount_than(const DirId& other) const {
    return dev != other.dev || (mount != 0 && other.mount != 0 && mount != other.mount);
  }
};

// The mount id comes from statx where the kernel reports it (5.8 on), else from the descriptor's fdinfo.
DirId identify(int fd, mode_t* mode = nullptr) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID, &sx) !=
      0) {
    throw OsError(errno);
  }
  if (mode != nullptr) *mode = sx.stx_mode;
  std::uint64_t mount = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : fdinfo_mount_id(fd);
  return {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, mount};
}

DirId id_of(int fd) {
  mode_t mode = 0;
  DirId id = identify(fd, &mode);
  // Entries must be removable: give ourselves write and search permission when the directory lacks them
  // (this fails for a directory we do not own, and the unlink below reports the real error).
  if ((mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, (mode & 07777) | S_IRWXU);
  return id;
}

// The open directory stream of a duplicate of `dir_fd`, rewound: the duplicate shares its offset with
// `dir_fd`, which an earlier pass may have moved.
std::unique_ptr<DIR, int (*)(DIR*)> read_dir(int dir_fd) {
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) throw OsError(errno);
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup_fd);
    throw OsError(err);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  ::rewinddir(dir);
  return guard;
}

// The next entry other than "." and "..", or nullptr at the end. Throws OsError.
dirent* next_entry(DIR* dir) {
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throw OsError(errno);
      return nullptr;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") return entry;
  }
}

// Reads the whole directory once: every entry that is not a directory is removed on the way, and the names of
// the subdirectories (not following links: a link to a directory is an entry like any other) are collected.
void clear_files(int dir_fd, std::vector<std::string>& subdirs) {
  auto dir = read_dir(dir_fd);
  while (dirent* entry = next_entry(dir.get())) {
    std::string_view name = entry->d_name;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw OsError(errno);
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      subdirs.emplace_back(name);
    } else if (::unlinkat(dir_fd, entry->d_name, 0) != 0 && errno != ENOENT) {
      throw OsError(errno);
    }
  }
}

}  // namespace

std::vector<std::string> entry_names(int dir_fd) {
  std::vector<std::string> names;
  auto dir = read_dir(dir_fd);
  while (dirent* entry = next_entry(dir.get())) names.emplace_back(entry->d_name);
  return names;
}

bool is_other_mount(int parent_fd, int fd) { return identify(fd).on_another_mount_than(identify(parent_fd)); }

bool remove_tree_at(int dir_fd, const std::string& name) {
  if (!is_real_name(name) || name.find('/') != std::string::npos) throw OsError(EINVAL);
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  if (errno != EISDIR) throw OsError(errno);

  // One level per directory between the top and `cur`: its identity, its name in the level above, and the
  // subdirectories still to be removed. Each directory is read once to clear its files and collect its
  // subdirectories, and once more when they are gone, so a wide directory costs linear time.
  struct Level {
    DirId id;
    std::string name;
    std::vector<std::string> subdirs;
  };
  UniqueFd cur = open_dir_nofollow(dir_fd, name);
  const DirId parent = identify(dir_fd);
  const DirId top = id_of(cur.get());
  // A start that is itself a mount point is refused like a mount further down.
  if (top.on_another_mount_than(parent)) throw OsError(EXDEV);
  std::vector<Level> levels;
  levels.push_back(Level{top, name, {}});
  clear_files(cur.get(), levels.back().subdirs);
  for (;;) {
    Level& here = levels.back();
    if (!here.subdirs.empty()) {
      UniqueFd child = open_dir_nofollow(cur.get(), here.subdirs.back());
      DirId child_id = id_of(child.get());
      if (child_id.on_another_mount_than(top)) throw OsError(EXDEV);
      levels.push_back(Level{child_id, here.subdirs.back(), {}});
      cur = std::move(child);
      clear_files(cur.get(), levels.back().subdirs);
      continue;
    }
    // Whatever appeared while the subdirectories were removed is caught by one more pass.
    clear_files(cur.get(), here.subdirs);
    if (!here.subdirs.empty()) continue;
    if (levels.size() == 1) break;
    // Climb back and check that ".." is still the directory we came down from: if the tree was moved
    // meanwhile, stop rather than remove entries elsewhere.
    std::string child_name = std::move(here.name);
    levels.pop_back();
    int up = ::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (up < 0) throw OsError(errno);
    cur.reset(up);
    if (identify(cur.get()) != levels.back().id) throw OsError(ESTALE);
    if (::unlinkat(cur.get(), child_name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throw OsError(errno);
    levels.back().subdirs.pop_back();
  }
  cur.reset();
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throw OsError(errno);
  return true;
}

bool remove_tree(const Root& root, const std::filesystem::path& rel) {
  Root::Parent p;
  try {
    p = root.parent(rel);
  } catch (const OsError& e) {
    if (e.errnum() == ENOENT) return false;
    throw;
  }
  return remove_tree_at(p.dir.get(), p.name);
}

bool remove_tree(const std::filesystem::path& path) {
  auto [dir, name] = split_last(path);
  if (!is_real_name(name)) throw OsError(EINVAL);
  UniqueFd parent;
  try {
    parent = open_file(dir, O_PATH | O_DIRECTORY);
  } catch (const OsError& e) {
    if (e.errnum() == ENOENT) return false;
    throw;
  }
  return remove_tree_at(parent.get(), name);
}

namespace {

// Adds the sizes of the directory's files to `size` and collects its subdirectories; whatever cannot be read
// is counted in `size.unreadable`.
void measure_entries(int dir_fd, TreeSize& size, std::vector<std::string>& subdirs) {
  try {
    auto dir = read_dir(dir_fd);
    while (dirent* entry = next_entry(dir.get())) {
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) ++size.unreadable;  // gone meanwhile: nothing to count
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        subdirs.emplace_back(entry->d_name);
      } else if (!S_ISLNK(st.st_mode)) {
        size.bytes += static_cast<std::uint64_t>(st.st_size);
      }
    }
  } catch (const OsError&) {
    ++size.unreadable;
  }
}

}  // namespace

TreeSize measure_tree(const std::filesystem::path& dir) {
  TreeSize size;
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int raw = ::open(dir.c_str(), flags);
  if (raw < 0) {
    if (errno != ENOENT) ++size.unreadable;
    return size;
  }
  // One level per directory between the top and `cur`: its identity and the subdirectories still to be
  // measured. Only `cur` is open; the walk climbs back through ".." and checks where it lands.
  struct Level {
    DirId id;
    std::vector<std::string> subdirs;
  };
  UniqueFd cur(raw);
  // (never fails: a directory that cannot be identified reads as none, so a climb back to it stops the walk)
  auto identity = [](int fd) {
    try {
      return identify(fd);
    } catch (const OsError&) {
      return DirId{};
    }
  };
  std::vector<Level> levels;
  levels.push_back(Level{identity(cur.get()), {}});
  measure_entries(cur.get(), size, levels.back().subdirs);
  while (!levels.empty()) {
    Level& here = levels.back();
    if (!here.subdirs.empty()) {
      const std::string name = std::move(here.subdirs.back());
      here.subdirs.pop_back();
      UniqueFd child(::openat(cur.get(), name.c_str(), flags | O_NOFOLLOW));
      if (!child) {
        if (errno != ENOENT) ++size.unreadable;
        continue;
      }
      // Entered only when the way back out of it is open too (a directory that may be read but not searched
      // has entries whose sizes cannot be read either).
      UniqueFd back(::openat(child.get(), "..", flags | O_NOFOLLOW));
      if (!back) {
        ++size.unreadable;
        continue;
      }
      cur = std::move(child);
      levels.push_back(Level{identity(cur.get()), {}});
      measure_entries(cur.get(), size, levels.back().subdirs);
      continue;
    }
    levels.pop_back();
    if (levels.empty()) break;
    UniqueFd up(::openat(cur.get(), "..", flags | O_NOFOLLOW));
    // Moved away meanwhile: what is left of the walk can no longer be found.
    if (!up || identity(up.get()) != levels.back().id) {
      ++size.unreadable;
      break;
    }
    cur = std::move(up);
  }
  return size;
}

}  // namespace wardend::fs
