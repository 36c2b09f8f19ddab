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

}  // namespace wardend::image::beneath
