#include "sandbox/oci/persistent.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async/blocking.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "sandbox/error.hpp"
#include "sandbox/log_targets.hpp"

namespace wardend::sandbox::oci {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view target = targets::oci;

// Whose ids the tree holds and whose they become: the record of a shift, written before its first owner change.
struct Shift {
  std::uint32_t owner_base;
  std::uint32_t uid_base;
  std::uint32_t gid_base;

  static bool within(std::uint32_t id, std::uint32_t base) {
    return id >= base && std::uint64_t{id} <= std::uint64_t{base} + (userns_span - 1);
  }
  // An id already inside the new range stays (it was moved by this shift before it was cut short, or needs no
  // move); one inside the old range keeps its offset; any other lands on the new base. The two ranges never
  // share an id (see `overlapping`), so which of the three an id is cannot be mistaken.
  static std::uint32_t move(std::uint32_t id, std::uint32_t from, std::uint32_t to) {
    if (within(id, to)) return id;
    if (within(id, from)) return to + (id - from);
    return to;
  }
  uid_t uid(std::uint32_t id) const { return move(id, owner_base, uid_base); }
  gid_t gid(std::uint32_t id) const { return move(id, owner_base, gid_base); }

  // Slot bases and 0 are whole ranges apart or equal; anything else would leave an id in both ranges.
  static bool overlapping(std::uint32_t from, std::uint32_t to) {
    return from != to && (from > to ? from - to : to - from) < userns_span;
  }
  bool overlapping() const { return overlapping(owner_base, uid_base) || overlapping(owner_base, gid_base); }
};

// The record of a shift under way: "<id>.shift" beside the tree, in "workspaces", which only the daemon reaches.
stdfs::path shift_record_path(const stdfs::path& dir) {
  return dir.parent_path() / (dir.filename().native() + ".shift");
}

std::string shift_record_text(const Shift& shift) {
  return fmt::format("from {} uid {} gid {}\n", shift.owner_base, shift.uid_base, shift.gid_base);
}

// The shift recorded at `record`, nothing when there is none. A record that cannot be read or parsed fails:
// guessing its bases could move entries a second time.
std::optional<Shift> read_shift_record(const stdfs::path& record) {
  std::string text;
  try {
    text = fs::read_file(record, O_NOFOLLOW);
  } catch (const fs::OsError& e) {
    if (e.errnum() == ENOENT) return std::nullopt;
    throw;
  }
  unsigned long long from = 0, uid = 0, gid = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "from %llu uid %llu gid %llu\n%n", &from, &uid, &gid, &used) != 3 ||
      static_cast<std::size_t>(used) != text.size() || from > 0xffffffffu || uid > 0xffffffffu ||
      gid > 0xffffffffu) {
    throw BackendError::process(fmt::format("unreadable record of a shift under way {}", fs::quote_path(record)));
  }
  return Shift{static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(uid), static_cast<std::uint32_t>(gid)};
}

// Changes an entry's owner unless the shift leaves it where it is.
void chown_entry(int dir_fd, const char* name, int flags, const struct stat& st, const Shift& shift,
                 const stdfs::path& rel, const ShiftHook& before_change) {
  const uid_t uid = shift.uid(st.st_uid);
  const gid_t gid = shift.gid(st.st_gid);
  if (uid == st.st_uid && gid == st.st_gid) return;
  if (before_change) before_change(rel);
  if (::fchownat(dir_fd, name, uid, gid, flags | AT_SYMLINK_NOFOLLOW) != 0) throw fs::OsError(errno);
}

// Every object of the tree gets its owner shifted, each visited once, the top directory last: until then the
// tree does not read as on the new base. Directories wait on an explicit stack as paths relative to the top (no
// descriptor is held for them, so a wide tree costs memory only); every other entry is handled while its
// directory is listed.
void shift_tree(const fs::Root& top, const Shift& shift, const ShiftHook& before_change) {
  struct stat st {};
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
      chown_entry(dir_fd.get(), entry->d_name, 0, st, shift, rel / name, before_change);
      if (S_ISDIR(st.st_mode)) stack.push_back(rel / name);
    }
    last = std::move(dir_fd);
    last_rel = std::move(rel);
  }
  if (::fstatat(top.fd(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) throw fs::OsError(errno);
  chown_entry(top.fd(), "", AT_EMPTY_PATH, st, shift, stdfs::path(), before_change);
}

// The walk of a recorded shift, then the record's removal once every owner change is on disk.
void finish_shift(const fs::Root& top, const Shift& shift, const stdfs::path& record, const ShiftHook& before_change) {
  shift_tree(top, shift, before_change);
  // The top's handle is a path only, which syncfs does not take.
  if (::syncfs(top.open_beneath("", O_RDONLY | O_DIRECTORY).get()) != 0) throw fs::OsError(errno);
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) throw fs::OsError(errno);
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

std::optional<std::uint32_t> persistent_tree_slot_base(const stdfs::path& bundles_dir, Uuid workspace) {
  const stdfs::path dir = persistent_workspace_dir(bundles_dir, workspace);
  std::uint32_t base = 0;
  std::optional<Shift> pending;
  try {
    pending = read_shift_record(shift_record_path(dir));
  } catch (const std::exception&) {
    return std::nullopt;  // the shift itself fails on it
  }
  if (pending) {
    base = pending->uid_base;
  } else {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
    base = static_cast<std::uint32_t>(st.st_uid);
  }
  const std::uint32_t slot_base = persistent_owner_base(base);
  if (slot_base == 0) return std::nullopt;
  return slot_base;
}

stdfs::path shift_persistent_tree(const stdfs::path& bundles_dir, Uuid workspace,
                                  const std::optional<UsernsMapping>& mapping, const ShiftHook& before_change) {
  stdfs::path dir = persistent_workspace_dir(bundles_dir, workspace);
  fs::make_directories(dir);
  if (!mapping) return dir;

  // The top itself is not followed either: a link standing there fails the shift (ENOTDIR).
  fs::Root top(fs::open_file(dir, O_PATH | O_DIRECTORY | O_NOFOLLOW));
  const stdfs::path record = shift_record_path(dir);
  // One cut short goes on to the bases it recorded, which its moved entries are on; only then is the tree on
  // one base, which this open's shift below starts from.
  if (auto pending = read_shift_record(record)) {
    log::info(target, "finishing the persistent workspace tree's shift that was cut short",
              {{"workspace", workspace.to_string()},
               {"old_base", pending->owner_base},
               {"new_base", pending->uid_base}});
    finish_shift(top, *pending, record, before_change);
  }

  struct stat st {};
  if (::fstatat(top.fd(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) throw fs::OsError(errno);
  const Shift shift{persistent_owner_base(st.st_uid), mapping->uid_base, mapping->gid_base};
  if (shift.owner_base == mapping->uid_base) return dir;
  if (shift.overlapping()) {
    throw BackendError::process(fmt::format("the persistent tree's id range from {} overlaps the new one from {}",
                                            shift.owner_base, mapping->uid_base));
  }

  log::info(target, "shifting the persistent workspace tree to this open's userns base",
            {{"workspace", workspace.to_string()},
             {"owner", static_cast<std::uint32_t>(st.st_uid)},
             {"old_base", shift.owner_base},
             {"new_base", mapping->uid_base}});
  const std::string text = shift_record_text(shift);
  fs::AtomicWriteOptions options;
  options.mode = 0600;
  fs::write_file_atomic(record, std::as_bytes(std::span(text)), options);
  finish_shift(top, shift, record, before_change);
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
