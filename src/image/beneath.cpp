#include "image/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

namespace wardend::image::beneath {

fs::UniqueFd open(int root, std::string_view path, int flags, mode_t mode, int* error, bool no_symlinks) {
  std::string text(path.empty() ? std::string_view(".") : path);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (no_symlinks ? RESOLVE_NO_SYMLINKS : 0);
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root, text.c_str(), &how, sizeof how);
    if (fd >= 0) return fs::UniqueFd(static_cast<int>(fd));
    // EAGAIN: a rename or mount raced with the lookup; the kernel asks the caller to try again.
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    *error = errno;
    return fs::UniqueFd();
  }
}

namespace {

// One level of the walk: the directory's descriptor, its identity (to check the way back up) and the names
// of subdirectories that could not be removed, so that the walk never tries them twice.
struct Level {
  fs::UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  std::set<std::string> stuck;
};

fs::UniqueFd open_dir_nofollow(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fs::UniqueFd(fd);
}

bool identify(Level& level) {
  struct stat st {};
  if (::fstat(level.fd.get(), &st) != 0) return false;
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  return true;
}

// Unlinks every entry of the directory that is not a directory and returns the name of one subdirectory not
// yet known to be stuck, or "" when none is left.
std::string clear_files(Level& level) {
  int copy = ::fcntl(level.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return {};
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return {};
  }
  std::string subdir;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
      ::unlinkat(level.fd.get(), entry->d_name, 0);
      continue;
    }
    if (::unlinkat(level.fd.get(), entry->d_name, 0) == 0) continue;
    if (subdir.empty() && !level.stuck.contains(std::string(name))) subdir = name;
  }
  ::closedir(dir);
  return subdir;
}

}  // namespace

// The walk holds one descriptor per level it stands in and climbs back through "..", checked against the
// identity it recorded on the way down, so a deep hostile tree cannot exhaust descriptors or the stack.
void remove_tree(int parent, const std::string& name) {
  std::vector<Level> levels;
  std::vector<std::string> names;
  Level top;
  top.fd = open_dir_nofollow(parent, name.c_str());
  if (!top.fd || !identify(top)) {
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    return;
  }
  levels.push_back(std::move(top));
  names.push_back(name);
  constexpr std::size_t kMaxDepth = 8192;
  while (!levels.empty()) {
    Level& here = levels.back();
    std::string subdir = clear_files(here);
    if (!subdir.empty() && levels.size() < kMaxDepth) {
      Level next;
      next.fd = open_dir_nofollow(here.fd.get(), subdir.c_str());
      if (next.fd && identify(next)) {
        here.fd.reset();  // reopened through ".." on the way back
        names.push_back(subdir);
        levels.push_back(std::move(next));
      } else {
        here.stuck.insert(subdir);
      }
      continue;
    }
    // Nothing more can be taken out of this level: remove it from its parent and climb.
    if (levels.size() == 1) {
      levels.clear();
      ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
      break;
    }
    fs::UniqueFd up = open_dir_nofollow(here.fd.get(), "..");
    levels.pop_back();
    Level& above = levels.back();
    struct stat st {};
    if (!up || ::fstat(up.get(), &st) != 0 || st.st_dev != above.dev || st.st_ino != above.ino) return;
    above.fd = std::move(up);
    if (::unlinkat(above.fd.get(), names.back().c_str(), AT_REMOVEDIR) != 0) above.stuck.insert(names.back());
    names.pop_back();
  }
}

}  // namespace wardend::image::beneath
