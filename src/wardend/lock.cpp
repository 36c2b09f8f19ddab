#include "wardend/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include <fmt/format.h>

namespace wardend {

void create_data_dir(const std::filesystem::path& data_dir) {
  with_context(fmt::format("failed to create the data dir {}", data_dir.native()),
               [&] { fs::make_directories(data_dir); });
}

DataDirLock acquire_data_dir_lock(const std::filesystem::path& data_dir) {
  create_data_dir(data_dir);
  const auto lock_path = data_dir / "wardend.lock";

  // Close-on-exec above all here: a child that inherited the descriptor would keep the lock alive after this
  // process ends, and the next daemon would be told that one is still running.
  // Non-blocking, and nothing but a regular file: a FIFO put where the lock file belongs would otherwise hang
  // the open for ever, and a device or socket there is not ours to lock.
  auto fd = with_context(fmt::format("failed to open the lock file {}", lock_path.native()), [&] {
    return fs::open_regular_file(lock_path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0666);
  });

  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return DataDirLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      throw Error(fmt::format("another wardend is already running for {} (lock held on {}) — stop it first",
                              data_dir.native(), lock_path.native()));
    }
    fs::throw_os_error(fmt::format("failed to lock {}", lock_path.native()), errno);
  }
}

}  // namespace wardend
