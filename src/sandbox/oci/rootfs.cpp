#include "sandbox/oci/rootfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async/attempt.hpp"
#include "base/async/blocking.hpp"
#include "base/fs.hpp"
#include "sandbox/error.hpp"

namespace wardend::sandbox::oci {

namespace {

namespace stdfs = std::filesystem;

[[noreturn]] void fail(std::string_view what, const stdfs::path& path, std::string_view error) {
  throw BackendError::process(fmt::format("{} {}: {}", what, fs::quote_path(path), error));
}

[[noreturn]] void fail_os(std::string_view what, const stdfs::path& path, int errnum) {
  fail(what, path, fs::describe_os_error(errnum));
}

stdfs::path join(const stdfs::path& base, const stdfs::path& rel) { return rel.empty() ? base : base / rel; }

std::string read_link_at(int dir_fd, const char* name) {
  std::string out(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir_fd, name, out.data(), out.size());
    if (n < 0) throw fs::OsError(errno);
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

// Copies the bytes of one descriptor to another, in the kernel where the file systems allow it.
void copy_bytes(int from, int to) {
  bool in_kernel = true;
  for (;;) {
    if (in_kernel) {
      ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) {
        throw fs::OsError(errno);
      }
      in_kernel = false;  // nothing was copied by a call that failed, so the offsets are where they were
    }
    char buf[65536];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fs::OsError(errno);
    }
    if (n == 0) return;
    fs::write_all(to, std::as_bytes(std::span(buf, static_cast<std::size_t>(n))));
  }
}

struct Pending {
  stdfs::path rel;
  std::size_t depth;
};

class TreeWalk {
 public:
  TreeWalk(const stdfs::path& source, const stdfs::path& destination, const UsernsMapping* mapping)
      : source_(source), destination_(destination), mapping_(mapping) {}

  void run() {
    try {
      src_root_.emplace(fs::Root::open(source_));
    } catch (const fs::OsError& e) {
      fail_os("reading", source_, e.errnum());
    }
    try {
      dst_root_.emplace(fs::Root::open(destination_));
    } catch (const fs::OsError& e) {
      fail_os("copy to", destination_, e.errnum());
    }
    // Relative paths, the same on both sides, with their depth; only the pair being listed is open, so a wide
    // tree costs memory, not descriptors, and a deep one no stack.
    std::vector<Pending> stack{Pending{stdfs::path(), 0}};
    while (!stack.empty()) {
      Pending next = std::move(stack.back());
      stack.pop_back();
      copy_directory(next, stack);
    }
    apply_modes();
  }

 private:
  // A directory of the pair, opened beneath its root without crossing any symbolic link. The walk pops a child
  // of the directory it listed last more often than not; that one is opened from the parent's descriptor by its
  // name alone, so that a deep chain costs one lookup per level instead of one per level above it.
  static fs::UniqueFd open_dir(const fs::Root& root, const stdfs::path& rel, int flags, const fs::UniqueFd& last,
                               const stdfs::path& last_rel) {
    if (last && !rel.empty() && rel.parent_path() == last_rel) {
      int fd = ::openat(last.get(), rel.filename().c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) throw fs::OsError(errno);
      return fs::UniqueFd(fd);
    }
    return root.open_beneath(rel, flags | O_DIRECTORY | O_NOFOLLOW, 0, RESOLVE_NO_SYMLINKS);
  }

  void chown_shifted_at(int dir_fd, const char* name, int flags, const struct stat& st, const stdfs::path& shown) {
    uid_t uid = shifted_id(mapping_->uid_base, st.st_uid, mapping_->size);
    gid_t gid = shifted_id(mapping_->gid_base, st.st_gid, mapping_->size);
    if (::fchownat(dir_fd, name, uid, gid, flags | AT_SYMLINK_NOFOLLOW) != 0) fail_os("lchown", shown, errno);
  }

  void copy_directory(const Pending& pending, std::vector<Pending>& stack) {
    const stdfs::path& rel = pending.rel;
    const stdfs::path src_path = join(source_, rel);
    fs::UniqueFd src_fd;
    fs::UniqueFd dst_fd;
    try {
      src_fd = open_dir(*src_root_, rel, O_RDONLY, last_src_, last_rel_);
    } catch (const fs::OsError& e) {
      fail_os("reading", src_path, e.errnum());
    }
    try {
      dst_fd = open_dir(*dst_root_, rel, O_PATH, last_dst_, last_rel_);
    } catch (const fs::OsError& e) {
      fail_os("mkdir", join(destination_, rel), e.errnum());
    }

    if (mapping_ != nullptr) {
      struct stat st {};
      if (::fstat(src_fd.get(), &st) != 0) fail_os("lstat", src_path, errno);
      chown_shifted_at(dst_fd.get(), "", AT_EMPTY_PATH, st, join(destination_, rel));
      modes_.push_back(ModeEntry{rel, pending.depth, static_cast<std::uint32_t>(st.st_mode)});
    }

    // The stream owns a duplicate, so that src_fd stays usable for the *at calls below.
    int list_fd = ::fcntl(src_fd.get(), F_DUPFD_CLOEXEC, 0);
    if (list_fd < 0) fail_os("reading", src_path, errno);
    DIR* raw = ::fdopendir(list_fd);
    if (raw == nullptr) {
      int err = errno;
      ::close(list_fd);
      fail_os("reading", src_path, err);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) fail_os("reading", src_path, errno);
        last_src_ = std::move(src_fd);
        last_dst_ = std::move(dst_fd);
        last_rel_ = rel;
        return;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      copy_entry(pending, src_fd.get(), dst_fd.get(), entry->d_name, entry->d_type, stack);
    }
  }

  void copy_entry(const Pending& pending, int src_fd, int dst_fd, const char* name, unsigned char d_type,
                  std::vector<Pending>& stack) {
    const stdfs::path child_rel = pending.rel / name;
    const stdfs::path src_child = source_ / child_rel;
    const stdfs::path dst_child = destination_ / child_rel;

    struct stat st {};
    bool have_stat = false;
    mode_t type = 0;
    if (mapping_ != nullptr) {
      if (::fstatat(src_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail_os("lstat", src_child, errno);
      have_stat = true;
      type = st.st_mode & S_IFMT;
    } else if (d_type == DT_UNKNOWN) {
      if (::fstatat(src_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail_os("stat", src_child, errno);
      have_stat = true;
      type = st.st_mode & S_IFMT;
    } else {
      type = DTTOIF(d_type);
    }

    if (type == S_IFLNK) {
      std::string target;
      try {
        target = read_link_at(src_fd, name);
      } catch (const fs::OsError& e) {
        fail_os("readlink", src_child, e.errnum());
      }
      try {
        fs::remove_tree_at(dst_fd, name);
      } catch (const fs::OsError&) {
        // whatever stays in the way makes the symlink below fail with its own error
      }
      if (::symlinkat(target.c_str(), dst_fd, name) != 0) fail_os("symlink", dst_child, errno);
      if (mapping_ != nullptr) chown_shifted_at(dst_fd, name, 0, st, dst_child);
      return;
    }

    if (type == S_IFDIR) {
      if (::mkdirat(dst_fd, name, 0777) != 0) {
        int err = errno;
        struct stat existing {};
        if (err != EEXIST || ::fstatat(dst_fd, name, &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(existing.st_mode)) {
          fail_os("mkdir", dst_child, err);
        }
      }
      if (mapping_ == nullptr) {
        if (::fstatat(src_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail_os("lstat", src_child, errno);
        modes_.push_back(ModeEntry{child_rel, pending.depth + 1, static_cast<std::uint32_t>(st.st_mode)});
      }
      stack.push_back(Pending{child_rel, pending.depth + 1});
      return;
    }

    // Only a regular file has content to copy. Anything else is refused from its type alone: a FIFO opened
    // for reading would wait for a writer, and opening a device can act on the device.
    if (type != S_IFREG) fail("copy to", dst_child, "not a regular file, a directory or a symbolic link");
    fs::UniqueFd from(::openat(src_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!from) fail_os("copy to", dst_child, errno);
    struct stat opened {};
    if (::fstat(from.get(), &opened) != 0) fail_os("copy to", dst_child, errno);
    // The type read before opening must still hold (the name may have been replaced since).
    if (!S_ISREG(opened.st_mode) || (have_stat && (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev))) {
      fail("copy to", dst_child, "the source changed while it was copied");
    }
    fs::UniqueFd to(::openat(dst_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to) fail_os("copy to", dst_child, errno);
    try {
      copy_bytes(from.get(), to.get());
    } catch (const fs::OsError& e) {
      fail_os("copy to", dst_child, e.errnum());
    }
    if (mapping_ != nullptr) {
      // Before the mode: a change of owner clears the set-user-id and set-group-id bits.
      chown_shifted_at(to.get(), "", AT_EMPTY_PATH, opened, dst_child);
    }
    if (::fchmod(to.get(), opened.st_mode & 07777) != 0) fail_os("chmod", dst_child, errno);
  }

  void apply_modes() {
    std::stable_sort(modes_.begin(), modes_.end(),
                     [](const ModeEntry& a, const ModeEntry& b) { return a.depth > b.depth; });
    for (const auto& [rel, depth, mode] : modes_) {
      try {
        if (rel.empty()) {
          auto fd = dst_root_->open_beneath("", O_RDONLY | O_DIRECTORY);
          if (::fchmod(fd.get(), mode & 07777) != 0) throw fs::OsError(errno);
        } else {
          dst_root_->chmod(rel, mode & 07777);
        }
      } catch (const fs::OsError& e) {
        fail_os("chmod", join(destination_, rel), e.errnum());
      }
    }
  }

  const stdfs::path& source_;
  const stdfs::path& destination_;
  const UsernsMapping* mapping_;
  std::optional<fs::Root> src_root_;
  std::optional<fs::Root> dst_root_;
  // The directories whose permission bits are set at the end, with their depth below the root.
  struct ModeEntry {
    stdfs::path rel;
    std::size_t depth;
    std::uint32_t mode;
  };
  std::vector<ModeEntry> modes_;
  // The pair listed last, for opening its children by name.
  fs::UniqueFd last_src_;
  fs::UniqueFd last_dst_;
  stdfs::path last_rel_;
};

bool is_backend_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const BackendError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::uint32_t shifted_id(std::uint32_t base, std::uint32_t id, std::uint32_t size) {
  std::uint32_t top = size == 0 ? 0 : size - 1;
  std::uint64_t sum = std::uint64_t{base} + std::min(id, top);
  return sum > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(sum);
}

void copy_tree(const stdfs::path& source, const stdfs::path& destination) {
  TreeWalk(source, destination, nullptr).run();
}

void shift_copy_tree(const stdfs::path& source, const stdfs::path& destination, const UsernsMapping& mapping) {
  TreeWalk(source, destination, &mapping).run();
}

void lchown_shifted(const stdfs::path& path, std::uint32_t uid, std::uint32_t gid, const UsernsMapping& mapping) {
  if (::lchown(path.c_str(), shifted_id(mapping.uid_base, uid, mapping.size),
               shifted_id(mapping.gid_base, gid, mapping.size)) != 0) {
    fail_os("lchown", path, errno);
  }
}

namespace {

// A walk on the blocking pool: its own BackendError comes out unchanged, and so does a cancellation; a task
// that ends otherwise fails with "{what} task failed: {why}".
boost::asio::awaitable<void> walk_on_pool(std::function<void()> walk, std::string what) {
  auto walked = co_await async::attempt(async::run_blocking(std::move(walk)));
  if (!walked.failed()) co_return;
  const std::exception_ptr failure = walked.error;
  if (is_backend_error(failure)) std::rethrow_exception(failure);
  throw BackendError::process(fmt::format("{} task failed: {}", what, error_chain_text(failure)));
}

}  // namespace

boost::asio::awaitable<void> copy_tree_async(stdfs::path source, stdfs::path destination) {
  std::function<void()> walk = [source = std::move(source), destination = std::move(destination)] {
    copy_tree(source, destination);
  };
  std::string what = "rootfs copy";  // named: coroutine arguments are never temporaries (rule 3)
  co_await walk_on_pool(std::move(walk), std::move(what));
}

boost::asio::awaitable<void> shift_copy_tree_async(stdfs::path source, stdfs::path destination,
                                                   UsernsMapping mapping) {
  std::function<void()> walk = [source = std::move(source), destination = std::move(destination), mapping] {
    shift_copy_tree(source, destination, mapping);
  };
  std::string what = "userns rootfs shift-copy";
  co_await walk_on_pool(std::move(walk), std::move(what));
}

}  // namespace wardend::sandbox::oci
