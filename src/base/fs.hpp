// File-system helpers shared by every component that keeps state on disk: operating-system errors as
// `Error`s, an owned descriptor, the one way state files are replaced (a temporary beside the target,
// flushed, moved into place by one rename, the directory flushed after it), access confined beneath a
// directory for trees that others filled (images, root filesystems, workspaces), and a removal of such trees
// that follows no link.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace wardend::fs {

// An operating-system error. Its message is the standard description followed by " (os error N)",
// for example "Permission denied (os error 13)".
class OsError : public Error {
 public:
  explicit OsError(int errnum, std::source_location where = std::source_location::current());
  // The same error told in words of the caller's, where the standard description would name the wrong cause.
  OsError(int errnum, std::string message, std::source_location where = std::source_location::current());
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

// open(2) of a file that must be a regular one, non-blocking: a FIFO put where the file belongs would
// otherwise hang the open until a writer or reader came, and a device or socket there is not ours. Throws
// OsError for the open, Error("not a regular file") for anything else standing at the path.
UniqueFd open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// What stands at a place where a regular file belongs, for a refusal: "a FIFO", "a directory", ...
std::string_view describe_file_type(mode_t mode);

// Runs `open`, an open with O_NOFOLLOW of a file the daemon keeps for itself (`what`: "the audit log", say), and
// returns its descriptor. A symbolic link standing at the name is refused, never followed, and said so: its
// ELOOP becomes OsError(ELOOP, "it is a symbolic link, and {what} is never opened through one") instead of the
// bare "Too many levels of symbolic links", which names no link and no file. Other failures pass unchanged.
template <class Open>
UniqueFd refusing_links(std::string_view what, Open&& open);

// The whole content of a file, opened with `flags` added to O_RDONLY (O_NOFOLLOW, say). Non-blocking, so
// that a FIFO standing where a file should be reads as empty instead of hanging. Throws OsError.
std::string read_file(const std::filesystem::path& path, int flags = 0);

// The same, but no more than the first `max_bytes` bytes (all of them when the file is shorter): a reader that
// refuses a file over some size asks for one byte more than that size, and a huge or endless file then costs it
// no more. Throws OsError.
std::string read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes, int flags = 0);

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

// The quoted form of a path, for messages: the path in double quotes, quote and backslash escaped, line feed,
// carriage return, tab and NUL as \n, \r, \t and \0, other control characters as \u{..}, and bytes that are
// not valid UTF-8 as \xNN.
std::string quote_path(const std::filesystem::path& path);

// openat2 of `path` beneath `dir` with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS (and `extra_resolve`): an escape
// fails instead of being clamped to `dir`. Always close-on-exec; `mode` only with O_CREAT or O_TMPFILE; retried
// while interrupted, and a few times when a racing rename makes the kernel ask for it. -1 with errno on failure.
int openat2_beneath(int dir, const char* path, int flags, mode_t mode = 0, std::uint64_t extra_resolve = 0);

// --- access confined beneath a directory ---------------------------------------------------------------------
//
// A `Root` is a descriptor of a directory that relative paths are resolved beneath. Every path goes through
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): a ".." that climbs above the root, an absolute path, a
// symbolic link whose target is absolute or climbs above the root, and a /proc magic link all make the
// operation fail (EXDEV or ELOOP); nothing is ever clamped to the root. Operations that act on a name (mkdir,
// symlink, link, unlink, chmod, chown, stat) resolve the parent that way and then act on the last component
// without following it, so a symbolic link there is acted on itself, never through.
//
// The last component of such a path must be a real name: "", "." and ".." fail with EINVAL.
class Root {
 public:
  // Opens `dir` (following links in it: the caller names a directory it trusts) as a path-only handle.
  // Throws OsError.
  static Root open(const std::filesystem::path& dir);
  explicit Root(UniqueFd dir) noexcept : dir_(std::move(dir)) {}

  int fd() const noexcept { return dir_.get(); }

  // openat2 of `rel` beneath the root with `flags` (O_CLOEXEC always added) and `mode`, `resolve` added to
  // RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS (RESOLVE_NO_SYMLINKS, say). "" and "." open the root itself. The
  // last component is followed (beneath the root) unless `flags` holds O_NOFOLLOW. Throws OsError.
  UniqueFd open_beneath(const std::filesystem::path& rel, int flags, mode_t mode = 0,
                        std::uint64_t resolve = 0) const;

  // The directory holding `rel`'s last component, opened beneath the root, and that component.
  struct Parent {
    UniqueFd dir;      // path-only directory descriptor
    std::string name;  // the last component, never "", "." or ".."
  };
  Parent parent(const std::filesystem::path& rel) const;

  // A file at `rel`, opened with O_CREAT | O_NOFOLLOW added to `flags`: a symbolic link standing there fails
  // with ELOOP instead of being written through.
  UniqueFd create(const std::filesystem::path& rel, int flags, mode_t mode) const;
  void mkdir(const std::filesystem::path& rel, mode_t mode) const;
  // A symbolic link at `rel` holding `target` as it stands (never examined: it is not followed here).
  void symlink(const std::string& target, const std::filesystem::path& rel) const;
  // Removes the non-directory at `rel` (a symbolic link itself, never its target).
  void unlink(const std::filesystem::path& rel) const;
  // Removes the empty directory at `rel`.
  void rmdir(const std::filesystem::path& rel) const;
  // Permission bits of `rel` itself; a symbolic link there fails (links carry no mode of their own).
  void chmod(const std::filesystem::path& rel, mode_t mode) const;
  // The owner of `rel` itself (a symbolic link's own owner). -1 leaves an id unchanged.
  void chown(const std::filesystem::path& rel, uid_t uid, gid_t gid) const;
  // The metadata of `rel` itself, not following a final symbolic link.
  struct stat lstat(const std::filesystem::path& rel) const;
  // The target text of the symbolic link at `rel`.
  std::string readlink(const std::filesystem::path& rel) const;

 private:
  UniqueFd dir_;
};

// A hard link at `to` beneath `to_root` to the object at `from` beneath `from_root`. A symbolic link at
// `from` is linked itself: links are never followed here. Throws OsError.
void link(const Root& from_root, const std::filesystem::path& from, const Root& to_root,
          const std::filesystem::path& to);

// fchmodat of `name` in `dir_fd` without following a symbolic link (fchmodat2 where the kernel has it).
// Throws OsError; a symbolic link fails with EOPNOTSUPP or ELOOP.
void chmod_nofollow(int dir_fd, const std::string& name, mode_t mode);

// --- removal that follows no link ----------------------------------------------------------------------------
//
// The names in the directory open at `dir_fd` ("." and ".." left out), read from its start. Throws OsError.
std::vector<std::string> entry_names(int dir_fd);

// Whether the directory open at `fd` lies on another mount than the one open at `parent_fd`: another file
// system, or a directory of the same file system bound there (same device number, another mount id). Mount
// ids come from statx where the kernel reports them (5.8 on), else from /proc/self/fdinfo; without either
// only the device numbers are compared. Throws OsError.
bool is_other_mount(int parent_fd, int fd);

// Removes `name` in `dir_fd` and, when it is a directory, everything beneath it. A symbolic link is removed,
// never entered; the walk reads directories through descriptors opened with O_NOFOLLOW and climbs back through
// ".." only after checking that it reaches the directory it came from, so it holds two descriptors at any depth.
// Directories the caller owns that lack write or search permission are opened up as needed. A directory on
// another mount than the one holding `name` (a file system or a bind mount left in the tree, or at `name`
// itself; see is_other_mount) is not entered: the walk fails with EXDEV rather than empty what is mounted
// there. Returns false when nothing stood at the name. Throws OsError on the first failure.
bool remove_tree_at(int dir_fd, const std::string& name);

// remove_tree_at for `rel` beneath `root`: a start such as "a/../../x" or one through a link leading outside
// fails instead of reaching out.
bool remove_tree(const Root& root, const std::filesystem::path& rel);

// remove_tree_at for a path whose parent the caller trusts (a bundle directory in the daemon's own data
// directory, say); the last component itself is never followed.
bool remove_tree(const std::filesystem::path& path);

// --- measuring a tree without a descriptor per level ---------------------------------------------------------

struct TreeSize {
  std::uint64_t bytes = 0;       // the sizes of every file beneath, links and directories themselves not counted
  std::uint64_t unreadable = 0;  // directories or entries that could not be read: `bytes` is then a lower bound
};

// Measures the tree at `dir` (followed when it is a link: the caller names a directory it trusts); links
// beneath it are never followed. Like the removal above, it holds a couple of descriptors at any depth and
// climbs back through ".." only after checking where it lands, so neither a deep tree nor a low descriptor
// limit makes it skip anything unnoticed. Never fails: what cannot be read is counted in `unreadable` (an
// absent `dir` measures as empty).
TreeSize measure_tree(const std::filesystem::path& dir);


// --- definitions of the templates above -----------------------------------------------------------------------

std::string link_refusal(std::string_view what);

template <class Open>
UniqueFd refusing_links(std::string_view what, Open&& open) {
  try {
    return std::forward<Open>(open)();
  } catch (const OsError& e) {
    if (e.errnum() != ELOOP) throw;
    throw OsError(ELOOP, link_refusal(what));
  }
}

}  // namespace wardend::fs
