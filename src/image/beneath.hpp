// Directory-relative file access that cannot leave its root: the few operations the layer unpack needs on a
// destination it does not trust. Paths are resolved with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS),
// so a symbolic link with an absolute target, or one that climbs above the root, makes the operation fail
// (never clamped to the root); the last component is then handled by an *at call that does not follow it.
// Kept small and private to the image side so that a shared root-confined API can replace it later.
// Every function returns 0 or a negative errno and never throws; the caller owns every descriptor it gets.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace wardend::image::beneath {

// openat2 of `path` (relative; "" and "." name the root itself) beneath `root`, always close-on-exec,
// retried while interrupted or while the kernel asks for a retry after a concurrent rename. `no_symlinks`
// refuses every symbolic link on the way (ELOOP). On failure the result holds no descriptor and `*error` the
// errno.
fs::UniqueFd open(int root, std::string_view path, int flags, mode_t mode, int* error, bool no_symlinks = false);


}  // namespace wardend::image::beneath
