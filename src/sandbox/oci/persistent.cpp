#include "sandbox/oci/persistent.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/async/blocking.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "sandbox/log_targets.hpp"

namespace wardend::sandbox::oci {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view target = targets::oci;

// Whose ids the tree holds and whose they become.
struct Shift {
  std::uint32_t owner_base;
  std::uint32_t uid_base;
  std::uint32_t gid_base;

  // Relative to the old base when inside its range, else the new base itself.
  static std::uint32_t move(std::uint32_t id, std::uint32_t from, std::uint32_t to) {
    if (id >= from && std::uint64_t{id} <= std::uint64_t{from} + (userns_span - 1)) return to + (id - from);
    return to;
  }
  uid_t uid(std::uint32_t id) const { return move(id, owner_base, uid_base); }
  gid_t gid(std::uint32_t id) const { return move(id, owner_base, gid_base); }
};

void chown_entry(int dir_fd, const char* name, int flags, const struct stat& st, const Shift& shift) {
  if (::fchownat(dir_fd, name, shift.uid(st.st_uid), shift.gid(st.st_gid), flags | AT_SYMLINK_NOFOLLOW) != 0) {
    throw fs::OsError(errno);
  }
}

// Every object of the tree gets its owner shifted, each visited once. Directories wait on an explicit stack as
// paths relative to the top (no descriptor is held for them, so a wide tree costs memory only); every other
// entry is handled while its directory is listed.
void shift_tree(const fs::Root& top, const Shift& shift) {
  struct stat st {};
  if (::fstatat(top.fd(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) throw fs::OsError(errno);
  chown_entry(top.fd(), "", AT_EMPTY_PATH, st, shift);

  std::vector<stdfs::path> stack{stdfs::path()};
  fs::UniqueFd last;  // the directory listed last, whose subdirectories are opened from it by name
  stdfs::path last_rel;
  while (!stack.empty()) {
    stdfs::path rel = std::move(stack.back());
    stack.pop_back();
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    fs::UniqueFd dir_fd;
    if (last && !rel.empty() && rel.parent_path() == last_rel) {
      dir_fd.reset(::openat(last.get(), rel.filename().c_str(), flags));
      if (!dir_fd) throw fs::OsError(errno);
    } else {
      dir_fd = top.open_beneath(rel, flags, 0, RESOLVE_NO_SYMLINKS);
    }

    int list_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
    if (list_fd < 0) throw fs::OsError(errno);
    DIR* raw = ::fdopendir(list_fd);
    if (raw == nullptr) {
      int err = errno;
      ::close(list_fd);
      throw fs::OsError(err);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) throw fs::OsError(errno);
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (::fstatat(dir_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw fs::OsError(errno);
      chown_entry(dir_fd.get(), entry->d_name, 0, st, shift);
      if (S_ISDIR(st.st_mode)) stack.push_back(rel / name);
    }
    last = std::move(dir_fd);
    last_rel = std::move(rel);
  }
}

}  // namespace

stdfs::path workspace_id_string(const stdfs::path& directory, Uuid workspace) {
  return directory / workspace.to_string();
}

stdfs::path persistent_workspace_dir(const stdfs::path& bundles_dir, Uuid workspace) {
  // Without a parent (the root directory, an empty path) the directory keeps its workspaces inside itself. A
  // trailing separator names the same directory, whose parent is the one before it; "bundles" has an empty
  // parent but lies in the working directory, which is one.
  if (bundles_dir.empty() || !bundles_dir.has_relative_path()) {
    return workspace_id_string(bundles_dir / "workspaces", workspace);
  }
  stdfs::path dir = bundles_dir.has_filename() ? bundles_dir : bundles_dir.parent_path();
  return workspace_id_string(dir.parent_path() / "workspaces", workspace);
}

std::uint32_t persistent_owner_base(std::uint32_t uid) {
  std::uint32_t offset = uid - userns_first_base;  // wraps for uids below the first base
  if (offset < userns_slots * userns_span) return userns_first_base + (offset & ~(userns_span - 1));
  return 0;
}

stdfs::path shift_persistent_tree(const stdfs::path& bundles_dir, Uuid workspace,
                                  const std::optional<UsernsMapping>& mapping) {
  stdfs::path dir = persistent_workspace_dir(bundles_dir, workspace);
  fs::make_directories(dir);
  if (!mapping) return dir;

  // The top itself is not followed either: a link standing there fails the shift (ENOTDIR).
  fs::Root top(fs::open_file(dir, O_PATH | O_DIRECTORY | O_NOFOLLOW));
  struct stat st {};
  if (::fstatat(top.fd(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) throw fs::OsError(errno);
  std::uint32_t owner_base = persistent_owner_base(st.st_uid);
  if (owner_base == mapping->uid_base) return dir;

  log::info(target, "shifting the persistent workspace tree to this open's userns base",
            {{"workspace", workspace.to_string()},
             {"owner", static_cast<std::uint32_t>(st.st_uid)},
             {"old_base", owner_base},
             {"new_base", mapping->uid_base}});
  shift_tree(top, Shift{owner_base, mapping->uid_base, mapping->gid_base});
  return dir;
}

boost::asio::awaitable<stdfs::path> shift_persistent_tree_async(stdfs::path bundles_dir, Uuid workspace,
                                                                std::optional<UsernsMapping> mapping) {
  auto job = [bundles_dir = std::move(bundles_dir), workspace, mapping] {
    return shift_persistent_tree(bundles_dir, workspace, mapping);
  };
  stdfs::path dir = co_await async::run_blocking(std::move(job));
  co_return dir;
}

}  // namespace wardend::sandbox::oci
