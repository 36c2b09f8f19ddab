/*
 * Opens a path beneath a root descriptor through fs::openat2_beneath, turning a failure into an
 * empty UniqueFd plus the errno.
 */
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
  // An empty path becomes "." so that it names the root itself.
  std::string text(path.empty() ? std::string_view(".") : path);
  int fd = fs::openat2_beneath(root, text.c_str(), flags, mode, no_symlinks ? RESOLVE_NO_SYMLINKS : 0);
  if (fd < 0) {
    *error = errno;
    return fs::UniqueFd();
  }
  return fs::UniqueFd(fd);
}

}  // namespace wardend::image::beneath
